#include "formats/sage/gather.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace converter::formats::sage {
namespace {

// How many lines ahead of the copy their text is fetched into the cache.
constexpr int PREFETCH_AHEAD = 8;

}  // namespace

Gatherer::Gatherer(const GroupMap& map, std::span<char> fallback, int buffers) noexcept
    : map_(map), group_(map.begin()) {
  buffers = std::clamp(buffers, 0, BUFFERS);
  if (buffers > 0) {
    const std::size_t size = (BUFFER_SIZE * std::size_t(buffers) + platform::LARGE_PAGE - 1) /
                             platform::LARGE_PAGE * platform::LARGE_PAGE;
    pages_.data = static_cast<char*>(platform::map_pages(size));
    if (pages_.data) pages_.size = size;
  }
  for (int i = 0; i < buffers && pages_.data; ++i) {
    Buffer& buffer = buffers_[buffer_count_];
    buffer.owned_pieces.reset(new (std::nothrow) Piece[PIECES]);
    if (!buffer.owned_pieces) break;
    buffer.data = pages_.data + BUFFER_SIZE * std::size_t(i);
    buffer.pieces = buffer.owned_pieces.get();
    ++buffer_count_;
  }
  if (buffer_count_ == 0) {
    buffers_[0].data = fallback.data();
    buffers_[0].pieces = &fallback_piece_;
    buffer_size_ = fallback.size();
    pieces_per_buffer_ = 1;
    buffer_count_ = 1;
  }
  for (int i = 0; i < buffer_count_; ++i) give_back(i);
  start_group();
  // Every buffer but one may wait for the writer: the gatherer always finds
  // a free one, since the writer hands its buffer back before it takes the
  // next.
  // Buffers weigh nothing: only their number counts.
  const auto waiting = std::size_t(buffer_count_ - 1);
  queue_.emplace(
      source_,
      platform::QueueLimits{.items = waiting, .weight = std::numeric_limits<std::size_t>::max()}, 1,
      buffer_count_ >= 2 ? platform::Threading::Worker : platform::Threading::CallerOnly);
}

void Gatherer::start_group() noexcept {
  if (group_ == map_.end()) return;
  line_ = group_->lines.begin();
  ahead_ = line_;
  for (int i = 0; i < PREFETCH_AHEAD && ahead_ != group_->lines.end(); ++i) ++ahead_;
}

int Gatherer::take_buffer() noexcept {
  std::unique_lock lock(free_mutex_);
  // The queue lets fewer buffers wait than there are, and the writer hands
  // its buffer back before it takes the next, so one is free here; the
  // wait only keeps that true should the queue's limits change.
  free_changed_.wait(lock, [this] { return free_count_ > 0; });
  const int buffer = free_[free_first_];
  free_first_ = (free_first_ + 1) % BUFFERS;
  --free_count_;
  return buffer;
}

void Gatherer::give_back(int buffer) noexcept {
  {
    const std::lock_guard lock(free_mutex_);
    free_[(free_first_ + free_count_) % BUFFERS] = buffer;
    ++free_count_;
  }
  free_changed_.notify_one();
}

std::optional<Gatherer::Batch> Gatherer::produce() noexcept {
  if (group_ == map_.end()) return std::nullopt;
  const int b = take_buffer();
  Buffer& buffer = buffers_[b];
  std::size_t used = 0;
  std::size_t count = 0;
  while (count < pieces_per_buffer_ && group_ != map_.end()) {
    const LineList& lines = group_->lines;
    Piece piece{&*group_, {}, !in_group_, false};
    if (pending_line_end_) {
      pending_line_end_ = false;
      piece.bytes = "\r\n";
    } else {
      const std::size_t start = used;
      bool long_line = false;
      while (line_ != lines.end()) {
        const std::string_view line = *line_;
        if (used + line.size() + 2 > buffer_size_) {
          if (used > start || line.size() + 2 <= buffer_size_) break;  // the next piece
          // A line longer than a buffer goes out as it stands.
          piece.bytes = line;
          long_line = pending_line_end_ = true;
          ++line_;
          if (ahead_ != lines.end()) ++ahead_;
          break;
        }
        if (ahead_ != lines.end()) {
          const std::string_view next = *ahead_;
          __builtin_prefetch(next.data());
          __builtin_prefetch(next.data() + next.size() - 1);
          ++ahead_;
        }
        std::memcpy(buffer.data + used, line.data(), line.size());
        buffer.data[used + line.size()] = '\r';
        buffer.data[used + line.size() + 1] = '\n';
        used += line.size() + 2;
        ++line_;
      }
      if (!long_line) piece.bytes = {buffer.data + start, used - start};
    }
    // Lines are never empty: a piece without bytes means the buffer is full.
    if (piece.bytes.empty()) break;
    in_group_ = true;
    if (line_ == lines.end() && !pending_line_end_) {
      piece.last = true;
      in_group_ = false;
      ++group_;
      start_group();
    }
    buffer.pieces[count++] = piece;
  }
  return Batch{b, count};
}

std::optional<Gatherer::Piece> Gatherer::next() noexcept {
  for (;;) {
    if (current_) {
      if (current_index_ < current_->count) {
        return buffers_[current_->buffer].pieces[current_index_++];
      }
      // The writer is done with every piece of this buffer.
      give_back(current_->buffer);
      current_.reset();
    }
    current_ = queue_->next();
    current_index_ = 0;
    if (!current_) return std::nullopt;
  }
}

}  // namespace converter::formats::sage
