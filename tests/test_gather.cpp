#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/sage/gather.hpp"
#include "formats/sage/sage.hpp"
#include "support/memory_file_system.hpp"

namespace converter::formats::sage {
namespace {

using testing::MemoryFileSystem;

TEST(Gatherer, PiecesOfEveryGroupComeWholeInMapOrderAndThenTheEnd) {
  // Many small groups share buffers (more pieces than one buffer takes), one
  // group crosses several buffers, and lines longer than a buffer go out as
  // they stand: with a copying thread per core and buffers of their own (the
  // writer quick or slow), with one thread and two buffers, with one buffer
  // of its own, and with only the caller's small one.
  MemoryFileSystem fs;
  GroupMap map;
  std::string input;
  std::mt19937 rng(11);
  std::map<std::string, std::string> expected;  // file content per Mandantennummer
  for (int i = 0; i < 20000; ++i) {
    const int client = i % 3000 == 0 ? 7 : int(rng() % 10000) + 10;
    std::string rest = std::to_string(i);
    if (i % 5000 == 1) rest += std::string(Gatherer::BUFFER_SIZE + 10, 'L');
    if (client == 7) rest += std::string(300000, 'g');  // crosses buffers
    const std::string line = std::to_string(client) + ";1;2024;" + rest;
    input += line + "\n";
    expected[std::to_string(client)] += line + "\r\n";
  }
  fs.add_file("in.txt", input);
  ASSERT_TRUE(read_sage_file(fs, "in.txt", map));
  std::vector<const Group*> map_order;
  for (const Group& group : map) map_order.push_back(&group);

  struct Case {
    int buffers;
    bool slow_writer;
    bool threaded;
  };
  std::vector<char> fallback(1000);
  for (const Case c : {Case{Gatherer::BUFFERS, false, true}, Case{Gatherer::BUFFERS, true, true},
                       Case{2, false, true}, Case{1, false, false}, Case{0, false, false}}) {
    Gatherer gatherer(map, fallback, c.buffers);
    EXPECT_EQ(gatherer.threaded(), c.threaded) << c.buffers;
    std::vector<const Group*> order;
    std::string content;
    std::size_t pieces = 0;
    while (const auto piece = gatherer.next()) {
      ASSERT_EQ(piece->first, content.empty()) << c.buffers;
      if (piece->first) order.push_back(piece->group);
      ASSERT_EQ(piece->group, order.back());
      content += piece->bytes;
      if (piece->last) {
        ASSERT_EQ(content, expected[std::string(piece->group->key.mandantennummer)]) << c.buffers;
        content.clear();
      }
      if (c.slow_writer && ++pieces % 500 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(order, map_order) << c.buffers;
    EXPECT_FALSE(gatherer.next());
  }
}

TEST(Gatherer, AnEmptyMapEndsAtOnce) {
  GroupMap map;
  std::vector<char> fallback(100);
  Gatherer gatherer(map, fallback);
  EXPECT_FALSE(gatherer.next());
  EXPECT_FALSE(gatherer.next());
}

}  // namespace
}  // namespace converter::formats::sage
