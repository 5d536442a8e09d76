// What a caller may steer in how the Sage files are read and written: the
// program runs with the defaults, tests ask for others. The outcome and the
// log are the same whatever it says.
#pragma once

#include <cstddef>

#include "platform/threading.hpp"

namespace converter::formats::sage {

// A file of at least `split` bytes is read in parts of about `part` bytes.
struct PartSizes {
  std::size_t split = std::size_t{64} << 20;
  std::size_t part = std::size_t{32} << 20;
};

struct Options {
  // Whether files may be read ahead, read in parts and gathered on the
  // worker queue's threads, or all on the caller's thread.
  platform::Threading threading = platform::Threading::Worker;
  PartSizes parts = {};
};

}  // namespace converter::formats::sage
