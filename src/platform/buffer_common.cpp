/*
 * Moves buffers and file handles between objects: the source is left with null, zero, false or -1,
 * so two objects never hold the same resource.
 */
#include <utility>

#include "platform/files.hpp"

namespace converter::platform {

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    // Must run while the fields still describe the old storage; the self-check above keeps it from
    // releasing what is about to be taken.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Buffer::~Buffer() { release(); }

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // With handle 3 here and 5 in `other`, `old` takes 3 and is destroyed at the end of this
    // block, after handle_ has become 5.
    OutputFile old(std::move(*this));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace converter::platform
