#include <gtest/gtest.h>

#include <cstring>

#include "platform/memory.hpp"

namespace converter::platform {
namespace {

// Fills a room with `text`.
void put(TextArena::Room& room, std::string_view text) {
  std::memcpy(room.data(), text.data(), text.size());
  room.resize(text.size());
}

TEST(TextArena, CommittedTextsStayWhileRoomsComeAndGo) {
  TextArena arena;
  auto room = arena.reserve(5);
  ASSERT_TRUE(room);
  put(*room, "first");
  const std::string_view first = room->commit();

  // A room that is not committed is given back and used again for the next one.
  const char* rejected = nullptr;
  {
    auto other = arena.reserve(100);
    ASSERT_TRUE(other);
    put(*other, std::string(100, 'x'));
    rejected = other->data();
    EXPECT_FALSE(arena.reserve(1)) << "one room at a time";
  }
  auto next = arena.reserve(6);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data(), rejected);

  // Growing keeps what was read so far, also when it moves to a block of its own.
  put(*next, "second");
  ASSERT_TRUE(next->grow(std::size_t{40} << 20));
  EXPECT_EQ(next->text(), "second");
  const std::string_view second = next->commit();

  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  EXPECT_NE(first.data(), second.data());
}

TEST(TextArena, RoomNotCommittedGoesBackToTheSystem) {
  TextArena arena;
  {
    auto room = arena.reserve(std::size_t{100} << 20);
    ASSERT_TRUE(room);
    EXPECT_GE(arena.mapped_bytes(), std::size_t{100} << 20);
    TextArena::Room moved = std::move(*room);
    EXPECT_GE(arena.mapped_bytes(), std::size_t{100} << 20) << "moving a room keeps it";
  }
  EXPECT_EQ(arena.mapped_bytes(), 0u);
}

}  // namespace
}  // namespace converter::platform
