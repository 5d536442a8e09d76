// When the read phase reads a file in parts on every worker.
#pragma once

#include <cstddef>

namespace converter::formats {

// A file of at least `split` bytes is read and scanned in parts of about
// `part` bytes by the worker that took it and the others as they come free
// (only tests ask for other sizes).
struct PartSizes {
  std::size_t split = std::size_t{64} << 20;
  std::size_t part = std::size_t{32} << 20;
};

}  // namespace converter::formats
