#include "formats/sage/gather.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace converter::formats::sage {

Gatherer::Gatherer(const GroupMap& map, std::span<char> fallback, int buffers, std::size_t groups,
                   platform::Threading threading) noexcept
    : next_(map.begin()), end_(map.end()), groups_left_(groups) {
  buffers = std::clamp(buffers, 0, BUFFERS);
  // The buffers are filled whole, in the kind of page that costs least;
  // their pieces and the pieces' copies in small pages of their own, so
  // that only the pages of pieces that are planned are ever touched.
  const auto count = std::size_t(buffers);
  const std::size_t copies_at = sizeof(Piece) * PIECES * count;
  static_assert(sizeof(Piece) % alignof(Copy) == 0);
  if (buffers > 0) {
    pages_ = platform::MappedPages(BUFFER_SIZE * count);
    piece_pages_ =
        platform::MappedPages(copies_at + sizeof(Copy) * PIECES * count, platform::Touch::Part);
  }
  for (int i = 0; i < buffers && pages_.data() && piece_pages_.data(); ++i) {
    Buffer& buffer = buffers_[buffer_count_];
    buffer.data = pages_.data() + BUFFER_SIZE * std::size_t(i);
    // Both are aggregates, which fresh zeroed pages hold without being
    // constructed; each is assigned before it is read.
    buffer.pieces = reinterpret_cast<Piece*>(piece_pages_.data()) + PIECES * std::size_t(i);
    buffer.copies =
        reinterpret_cast<Copy*>(piece_pages_.data() + copies_at) + PIECES * std::size_t(i);
    ++buffer_count_;
  }
  if (buffer_count_ == 0) {
    buffers_[0].data = fallback.data();
    buffers_[0].pieces = &fallback_piece_;
    buffers_[0].copies = &fallback_copy_;
    buffer_size_ = fallback.size();
    pieces_per_buffer_ = 1;
    buffer_count_ = 1;
  }
  // Buffer n % count is the n-th buffer planned. The queue holds at most
  // `count` jobs from the one the writer took last, which it holds until
  // it asks for the next, so no two buffers in use share a place. One
  // buffer waits for the writer while the others are filled, by a worker
  // a core: against one worker, 1 GiB in 4,096 files took 1.03x the time
  // fresh and 0.95x as a rerun on two cores (bench/run-bench.sh 1024, 7
  // pairs).
  const auto in_flight = std::size_t(buffer_count_);
  const std::size_t workers = platform::workers_for(in_flight - 1);
  queue_.emplace(source_, platform::QueueLimits{.items = in_flight}, workers,
                 buffer_count_ >= 2 ? threading : platform::Threading::CallerOnly);
}

bool Gatherer::next_group() noexcept {
  group_ = nullptr;
  if (next_ == end_ || groups_left_ == 0) return false;
  group_ = &*next_;
  ++next_;
  --groups_left_;
  ordinal_ = groups_planned_++;
  line_ = group_->lines.begin();
  // The lines' lengths alone, each with its CR LF.
  group_bytes_ = 0;
  for (const std::string_view line : group_->lines) group_bytes_ += line.size() + 2;
  return true;
}

std::optional<Gatherer::Batch> Gatherer::plan() noexcept {
  if (!group_ && !next_group()) return std::nullopt;
  const int b = int(planned_++ % std::size_t(buffer_count_));
  Buffer& buffer = buffers_[b];
  std::size_t used = 0;
  std::size_t count = 0;
  while (count < pieces_per_buffer_ && group_) {
    const LineList& lines = group_->lines;
    Piece piece{group_, ordinal_, {}, !in_group_, false, in_group_ ? 0 : group_bytes_};
    Copy copy;
    if (pending_line_end_) {
      pending_line_end_ = false;
      piece.bytes = "\r\n";
    } else {
      const std::size_t start = used;
      bool long_line = false;
      copy.from = line_;
      while (line_ != lines.end()) {
        const std::string_view line = *line_;
        if (used + line.size() + 2 > buffer_size_) {
          if (used > start || line.size() + 2 <= buffer_size_) break;  // the next piece
          // A line longer than a buffer goes out as it stands.
          piece.bytes = line;
          long_line = pending_line_end_ = true;
          ++line_;
          break;
        }
        used += line.size() + 2;
        ++copy.lines;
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
      next_group();
    }
    buffer.pieces[count] = piece;
    buffer.copies[count] = copy;
    ++count;
  }
  return Batch{b, count};
}

Gatherer::Batch Gatherer::fill(Batch batch) noexcept {
  const Buffer& buffer = buffers_[batch.buffer];
  for (std::size_t i = 0; i < batch.count; ++i) {
    const Copy& copy = buffer.copies[i];
    if (copy.lines == 0) continue;
    // The piece's place in the buffer was planned; the lines follow each
    // other there, each with its CR LF.
    char* out = buffer.data + (buffer.pieces[i].bytes.data() - buffer.data);
    LineList::Iterator line = copy.from;
    for (std::size_t n = 0; n < copy.lines; ++n, ++line) {
      const std::string_view text = *line;
      std::memcpy(out, text.data(), text.size());
      out[text.size()] = '\r';
      out[text.size() + 1] = '\n';
      out += text.size() + 2;
    }
  }
  return batch;
}

std::optional<Gatherer::Piece> Gatherer::next() noexcept {
  for (;;) {
    if (current_ && current_index_ < current_->count) {
      return buffers_[current_->buffer].pieces[current_index_++];
    }
    // The writer is done with every piece of this buffer: asking for the
    // next item frees its place.
    current_ = queue_->next();
    current_index_ = 0;
    if (!current_) return std::nullopt;
  }
}

}  // namespace converter::formats::sage
