#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_arena.hpp"

namespace converter::platform {
namespace {

// Fills a room with `text`.
void put(TextArena::Reservation& room, std::string_view text) {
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

// Two workers give rooms back in any order, rarely the newest first. Three
// rooms between a committed text and a room still being read go back in
// every order; each room's space must be used again, a room too large for a
// gap must not reach into what is still held, and gaps that meet join.
TEST(TextArena, SpaceGivenBackInAnyOrderIsUsedAgain) {
  constexpr std::size_t ROOM = 1000;
  std::array<int, 3> order{0, 1, 2};
  do {
    SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
    TextArena arena;
    auto before = arena.reserve(10);
    ASSERT_TRUE(before);
    put(*before, "committed");
    const std::string_view committed = before->commit();
    std::vector<std::optional<TextArena::Reservation>> rooms;  // the last one is still being read
    for (int i = 0; i < 4; ++i) {
      rooms.push_back(arena.reserve(ROOM));
      ASSERT_TRUE(rooms.back());
      put(*rooms.back(), std::string(ROOM, char('a' + i)));
    }
    const char* first = rooms[0]->data();
    const std::size_t mapped = arena.mapped_bytes();
    const auto untouched = [&] {
      EXPECT_EQ(committed, "committed");
      for (std::size_t i = 0; i < rooms.size(); ++i) {
        if (rooms[i]) {
          EXPECT_EQ(rooms[i]->text(), std::string(ROOM, char('a' + i))) << i;
        }
      }
    };

    for (const int i : order) {
      const char* place = rooms[i]->data();
      rooms[i].reset();
      // Too large for the gap: placed elsewhere.
      auto larger = arena.reserve(2 * ROOM);
      ASSERT_TRUE(larger);
      put(*larger, std::string(2 * ROOM, 'x'));
      untouched();
      larger.reset();
      // Of its size: placed in the gap.
      rooms[i] = arena.reserve(ROOM);
      ASSERT_TRUE(rooms[i]);
      EXPECT_EQ(rooms[i]->data(), place);
      put(*rooms[i], std::string(ROOM, char('a' + i)));
      untouched();
    }
    for (const int i : order) rooms[i].reset();
    auto whole = arena.reserve(3 * ROOM);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data(), first) << "the three gaps are one";
    put(*whole, std::string(3 * ROOM, 'w'));
    untouched();
    EXPECT_EQ(arena.mapped_bytes(), mapped);

    // The room being read goes too: everything after the committed text is free.
    whole.reset();
    rooms[3].reset();
    auto last = arena.reserve(4 * ROOM);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data(), first);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(TextArena, RoomNotCommittedGoesBackToTheSystem) {
  TextArena arena;
  {
    auto room = arena.reserve(std::size_t{100} << 20);
    ASSERT_TRUE(room);
    EXPECT_GE(arena.mapped_bytes(), std::size_t{100} << 20);
    TextArena::Reservation moved = std::move(*room);
    EXPECT_GE(arena.mapped_bytes(), std::size_t{100} << 20) << "moving a room keeps it";
  }
  EXPECT_EQ(arena.mapped_bytes(), 0u);
}

TEST(TextArena, RoomsOpenAtOnceFromTwoThreads) {
  // One thread reserves and fills rooms ahead, the other commits or gives
  // them back in order, as the read phase does.
  TextArena arena;
  std::vector<TextArena::Reservation> filled;
  std::mutex mutex;
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto room = arena.reserve(i % 50 == 0 ? std::size_t{20} << 20 : 1000);
      ASSERT_TRUE(room);
      const std::string text = "text " + std::to_string(i);
      put(*room, text);
      if (i % 3 == 0) {
        ASSERT_TRUE(room->grow(5000));
      }
      const std::lock_guard lock(mutex);
      filled.push_back(std::move(*room));
    }
  });
  reader.join();
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < filled.size(); ++i) {
    if (i % 7 == 3) continue;  // given back when `filled` goes
    kept.push_back(filled[i].commit());
  }
  filled.clear();
  std::size_t k = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    if (i % 7 == 3) continue;
    EXPECT_EQ(kept[k++], "text " + std::to_string(i));
  }
}

// Pages are made present ahead of the writes, in whichever kind is
// cheaper at the time, and a large text's block changes kind while it is
// read in parts on two threads. Readying must never touch bytes written:
// neighbouring rooms share pages, and a part's range meets the one before.
TEST(TextArena, ReadyingPagesKeepsWhatIsWritten) {
  TextArena arena;
  constexpr std::size_t PART = (std::size_t{3} << 20) + 123;  // not on page bounds
  constexpr std::size_t PARTS = 12;
  auto large = arena.reserve(PART * PARTS);
  ASSERT_TRUE(large);
  const auto fill = [&](std::size_t part) {
    large->ready(part * PART, (part + 1) * PART + 4096);  // into the next part
    std::memset(large->data() + part * PART, 'a' + static_cast<int>(part), PART);
  };
  std::thread other([&] {
    for (std::size_t part = 1; part < PARTS; part += 2) fill(part);
  });
  for (std::size_t part = 0; part < PARTS; part += 2) fill(part);
  other.join();
  for (std::size_t part = 0; part < PARTS; ++part) {
    const char* at = large->data() + part * PART;
    EXPECT_EQ(std::count(at, at + PART, 'a' + static_cast<int>(part)),
              static_cast<std::ptrdiff_t>(PART))
        << "part " << part;
  }

  // Small rooms side by side in a shared block, each readied after the one
  // before was written, and one that grows in place.
  std::vector<TextArena::Reservation> rooms;
  for (int i = 0; i < 40; ++i) {
    auto room = arena.reserve(100'000 + 17 * static_cast<std::size_t>(i));
    ASSERT_TRUE(room);
    room->ready(0, room->capacity());
    put(*room, std::string(room->capacity(), static_cast<char>('A' + i % 26)));
    rooms.push_back(std::move(*room));
  }
  ASSERT_TRUE(rooms.back().grow(std::size_t{1} << 20));
  for (int i = 0; i < 40; ++i) {
    const std::string_view text = rooms[static_cast<std::size_t>(i)].text();
    EXPECT_EQ(std::count(text.begin(), text.end(), static_cast<char>('A' + i % 26)),
              static_cast<std::ptrdiff_t>(text.size()))
        << "room " << i;
  }
}

}  // namespace
}  // namespace converter::platform
