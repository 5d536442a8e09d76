#include <gtest/gtest.h>

#include <cstring>

#include "platform/memory.hpp"

namespace converter::platform {
namespace {

TEST(TextArena, CommittedTextsStayWhileRoomsComeAndGo) {
  TextArena arena;
  char* room = arena.prepare(5);
  std::memcpy(room, "first", 5);
  const std::string_view first = arena.commit(5);

  // A discarded room is used again for the next one.
  char* rejected = arena.prepare(100);
  std::memset(rejected, 'x', 100);
  arena.discard();
  char* next = arena.prepare(6);
  EXPECT_EQ(next, rejected);

  // Growing keeps what was read so far, also when it moves to a block of its own.
  std::memcpy(next, "second", 6);
  char* grown = arena.prepare(std::size_t{40} << 20, 6);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string_view(grown, 6), "second");
  const std::string_view second = arena.commit(6);

  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  EXPECT_NE(first.data(), second.data());
}

TEST(TextArena, DiscardedLargeRoomGoesBackToTheSystem) {
  TextArena arena;
  ASSERT_NE(arena.prepare(std::size_t{100} << 20), nullptr);
  EXPECT_GE(arena.mapped_bytes(), std::size_t{100} << 20);
  arena.discard();
  EXPECT_EQ(arena.mapped_bytes(), 0u);
}

}  // namespace
}  // namespace converter::platform
