// What a caller may steer in how the Sage files are read and written: the
// program runs with the defaults, tests ask for others. The outcome and the
// log are the same whatever it says.
#pragma once

#include <cstddef>

#include "platform/threading.hpp"

namespace converter::formats::sage {

// A file of at least `split` bytes is read in parts of about `part` bytes,
// on every core. Against reading it whole, one file of 1 GiB took 0.38x the
// time fresh and 0.59x as a rerun; parts of 8 MiB against 32 MiB took
// 1.00x and 1.01x (bench/run-bench.sh 1024:1:40:mixed, 7 pairs each).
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
