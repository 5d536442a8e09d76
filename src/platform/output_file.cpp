/*
 * Moves a file handle between owners, leaving -1 behind in the source.
 */
#include <utility>

#include "platform/files.hpp"

namespace converter::platform {

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Takes the handle held so far and disposes of it at the end of this block.
    OutputFile old(std::move(*this));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace converter::platform
