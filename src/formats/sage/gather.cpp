#include "formats/sage/gather.hpp"

#include <cstring>
#include <new>
#include <system_error>

namespace converter::formats::sage {
namespace {

// How many lines ahead of the copy their text is fetched into the cache.
constexpr int PREFETCH_AHEAD = 8;

}  // namespace

Gatherer::Gatherer(const GroupMap& map) : map_(map), group_(map.begin()) {
  for (int i = 0; i < BUFFERS; ++i) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[BUFFER_SIZE]);
    if (!buffer) break;
    buffers_.push_back(std::move(buffer));
    free_.push_back(i);
  }
  if (buffers_.empty()) throw std::bad_alloc();
  pieces_.assign(buffers_.size(), 0);
  filling_.assign(buffers_.size(), false);
  if (group_ != map_.end()) {
    line_ = group_->lines.begin();
    ahead_ = line_;
    for (int i = 0; i < PREFETCH_AHEAD && ahead_ != group_->lines.end(); ++i) ++ahead_;
  }
  // With two buffers or more, one can be filled while another is written.
  if (buffers_.size() >= 2) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Gathered in next(), in the writer's thread.
    }
  }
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
    char* const data = buffers_[std::size_t(buffer)].get();
    const std::size_t start = used;
    while (line_ != lines.end()) {
      const std::string_view line = *line_;
      if (used + line.size() + 2 > BUFFER_SIZE) {
        if (line.size() + 2 <= BUFFER_SIZE || used > start) break;  // the next buffer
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
    if (++group_ != map_.end()) {
      line_ = group_->lines.begin();
      ahead_ = line_;
      for (int i = 0; i < PREFETCH_AHEAD && ahead_ != group_->lines.end(); ++i) ++ahead_;
    }
  }
  return chunk;
}

void Gatherer::run() noexcept {
  int buffer = -1;
  std::size_t used = 0;
  while (group_ != map_.end()) {
    if (buffer < 0) {
      std::unique_lock lock(mutex_);
      if (free_.empty() && !stop_) {
        gatherer_waits_ = true;
        if (writer_waits_) changed_.notify_all();  // let it have what is ready
        changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
        gatherer_waits_ = false;
      }
      if (stop_) return;
      buffer = free_.back();
      free_.pop_back();
      filling_[std::size_t(buffer)] = true;
      used = 0;
    }
    const std::size_t before = used;
    Chunk chunk = fill(buffer, used);
    // The buffer is full when the piece took nothing of it or more cannot fit.
    const bool buffer_done = chunk.buffer < 0 ? false : (used == before || used == BUFFER_SIZE);
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (stop_) return;
      if (chunk.buffer >= 0 && !chunk.bytes.empty()) ++pieces_[std::size_t(buffer)];
      if (chunk.buffer >= 0 && chunk.bytes.empty()) chunk.buffer = -1;  // nothing in it
      if (!chunk.bytes.empty() || chunk.group_end) ready_.push_back(chunk);
      if (buffer_done || group_ == map_.end()) {
        filling_[std::size_t(buffer)] = false;
        if (pieces_[std::size_t(buffer)] == 0) free_.push_back(buffer);
        buffer = -1;
      }
      if (group_ == map_.end()) done_ = true;
      wake = writer_waits_ && (ready_.size() >= WAKE_PIECES || buffer < 0 || done_);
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
  std::unique_lock lock(mutex_);
  if (ready_.empty()) {
    writer_waits_ = true;
    if (gatherer_waits_) changed_.notify_all();
    changed_.wait(lock, [this] { return !ready_.empty(); });
    writer_waits_ = false;
  }
  Chunk chunk = ready_.front();
  ready_.pop_front();
  return chunk;
}

void Gatherer::release(const Chunk& chunk) {
  if (chunk.buffer < 0 || !thread_.joinable()) return;
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    const auto b = std::size_t(chunk.buffer);
    if (--pieces_[b] == 0 && !filling_[b]) {
      free_.push_back(chunk.buffer);
      wake = gatherer_waits_;
    }
  }
  if (wake) changed_.notify_all();
}

}  // namespace converter::formats::sage
