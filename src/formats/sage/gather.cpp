#include "formats/sage/gather.hpp"

#include <cstring>
#include <exception>
#include <new>

namespace converter::formats::sage {
namespace {

// How many lines ahead of the copy their text is fetched into the cache.
constexpr int PREFETCH_AHEAD = 8;

}  // namespace

Gatherer::Gatherer(const GroupMap& map, std::span<char> fallback, int buffers) noexcept
    : map_(map), group_(map.begin()) {
  for (int i = 0; i < buffers && i < BUFFERS; ++i) {
    owned_[i].reset(new (std::nothrow) char[BUFFER_SIZE]);
    if (!owned_[i]) break;
    buffers_[buffer_count_++] = owned_[i].get();
  }
  if (buffer_count_ == 0) {
    buffers_[buffer_count_++] = fallback.data();
    buffer_size_ = fallback.size();
  }
  start_group();
  // With two buffers or more, one can be filled while another is written.
  if (buffer_count_ >= 2) {
    try {
      ready_ = std::make_unique<Chunk[]>(READY);
      free_.reserve(std::size_t(buffer_count_));
      for (int i = 0; i < buffer_count_; ++i) free_.push_back(i);
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // Gathered in next(), in the writer's thread, into the first buffer.
    }
  }
}

void Gatherer::start_group() noexcept {
  if (group_ == map_.end()) return;
  line_ = group_->lines.begin();
  ahead_ = line_;
  for (int i = 0; i < PREFETCH_AHEAD && ahead_ != group_->lines.end(); ++i) ++ahead_;
}

Gatherer::~Gatherer() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Gatherer::Chunk Gatherer::fill(int buffer, std::size_t& used) noexcept {
  const LineList& lines = group_->lines;
  Chunk chunk;
  if (pending_line_end_) {
    pending_line_end_ = false;
    chunk.bytes = "\r\n";
  } else {
    char* const data = buffers_[buffer];
    const std::size_t start = used;
    while (line_ != lines.end()) {
      const std::string_view line = *line_;
      if (used + line.size() + 2 > buffer_size_) {
        if (line.size() + 2 <= buffer_size_ || used > start) break;  // the next buffer
        // A line longer than a buffer goes out as it stands.
        chunk.bytes = line;
        pending_line_end_ = true;
        ++line_;
        if (ahead_ != lines.end()) ++ahead_;
        return chunk;
      }
      if (ahead_ != lines.end()) {
        __builtin_prefetch(ahead_.data());
        ++ahead_;
      }
      std::memcpy(data + used, line.data(), line.size());
      data[used + line.size()] = '\r';
      data[used + line.size() + 1] = '\n';
      used += line.size() + 2;
      ++line_;
    }
    chunk.bytes = {data + start, used - start};
    chunk.buffer = buffer;
  }
  if (line_ == lines.end() && !pending_line_end_) {
    chunk.group_end = true;
    ++group_;
    start_group();
  }
  return chunk;
}

void Gatherer::run() noexcept {
  int buffer = -1;
  std::size_t used = 0;
  while (group_ != map_.end()) {
    {
      std::unique_lock lock(mutex_);
      // Room for the next piece, and a buffer to put it into.
      auto can_go = [&] {
        return stop_ || (ready_count_ < READY && (buffer >= 0 || !free_.empty()));
      };
      if (!can_go()) {
        gatherer_waits_ = true;
        waits_for_room_ = ready_count_ == READY;
        if (writer_waits_) changed_.notify_all();  // let it have what is ready
        changed_.wait(lock, can_go);
        gatherer_waits_ = false;
        waits_for_room_ = false;
      }
      if (stop_) return;
      if (buffer < 0) {
        buffer = free_.back();
        free_.pop_back();
        filling_[buffer] = true;
        used = 0;
      }
    }
    const std::size_t before = used;
    Chunk chunk = fill(buffer, used);
    // The buffer is full when the piece took nothing of it or more cannot fit.
    const bool buffer_done = chunk.buffer >= 0 && (used == before || used == buffer_size_);
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (stop_) return;
      if (chunk.buffer >= 0 && !chunk.bytes.empty()) ++pieces_[buffer];
      if (chunk.buffer >= 0 && chunk.bytes.empty()) chunk.buffer = -1;  // nothing in it
      if (!chunk.bytes.empty() || chunk.group_end) {
        ready_[(ready_head_ + ready_count_) % READY] = chunk;
        ++ready_count_;
      }
      if (buffer_done || group_ == map_.end()) {
        filling_[buffer] = false;
        if (pieces_[buffer] == 0) free_.push_back(buffer);
        buffer = -1;
      }
      if (group_ == map_.end()) done_ = true;
      wake = writer_waits_ && (ready_count_ >= WAKE_PIECES || buffer < 0 || done_);
    }
    if (wake) changed_.notify_all();
  }
}

Gatherer::Chunk Gatherer::next() {
  if (!thread_.joinable()) {
    // One buffer, refilled for every piece.
    std::size_t used = 0;
    Chunk chunk = fill(0, used);
    return chunk;
  }
  bool wake = false;
  Chunk chunk;
  {
    std::unique_lock lock(mutex_);
    if (ready_count_ == 0) {
      writer_waits_ = true;
      if (gatherer_waits_) changed_.notify_all();
      changed_.wait(lock, [this] { return ready_count_ > 0; });
      writer_waits_ = false;
    }
    chunk = ready_[ready_head_];
    ready_head_ = (ready_head_ + 1) % READY;
    --ready_count_;
    // A gatherer that waits for room is woken once half the pieces are gone.
    if (waits_for_room_ && ready_count_ <= READY / 2) {
      waits_for_room_ = false;
      wake = true;
    }
  }
  if (wake) changed_.notify_all();
  return chunk;
}

void Gatherer::release(const Chunk& chunk) {
  if (chunk.buffer < 0 || !thread_.joinable()) return;
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    const int b = chunk.buffer;
    if (--pieces_[b] == 0 && !filling_[b]) {
      free_.push_back(chunk.buffer);
      wake = gatherer_waits_;
    }
  }
  if (wake) changed_.notify_all();
}

}  // namespace converter::formats::sage
