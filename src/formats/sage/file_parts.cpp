#include "formats/sage/file_parts.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>

#include "platform/worker_queue.hpp"

namespace converter::formats::sage {

std::optional<Stretch> own_lines(std::string_view text, Stretch part) noexcept {
  const std::string_view upto = text.substr(0, part.end);
  Stretch lines{0, text.size()};
  if (part.begin > 0) {
    // After the part's first line feed: the bytes before the part may be
    // another worker's, being read or reordered, so a line that starts
    // right at the part's first byte is left to the consumer too.
    const std::size_t feed = upto.find('\n', part.begin);
    if (feed == std::string_view::npos) return std::nullopt;
    lines.begin = feed + 1;
  }
  if (part.end < text.size()) {
    const std::size_t feed = upto.rfind('\n');
    if (feed == std::string_view::npos || feed < part.begin) return std::nullopt;
    lines.end = feed + 1;
  }
  if (lines.begin >= lines.end) return std::nullopt;
  return lines;
}

ScannedPart scan_part(std::span<char> text, Stretch part, platform::TextArena& arena) noexcept {
  ScannedPart scanned{own_lines({text.data(), text.size()}, part), {}};
  if (scanned.lines) {
    scanned.scan = scan_and_reorder(
        text.subspan(scanned.lines->begin, scanned.lines->end - scanned.lines->begin), arena);
  }
  return scanned;
}

FileScan join_parts(std::span<char> text, std::vector<ScannedPart>&& parts,
                    platform::TextArena& arena) noexcept {
  std::vector<FileScan> scans;
  try {
    scans.reserve(2 * parts.size() + 1);
  } catch (const std::bad_alloc&) {
    FileScan failed;
    failed.outcome = FileScan::Outcome::OutOfMemory;
    return failed;
  }
  // The lines between two parts' own lines (or before the first, or after
  // the last) are one line, or a long one over several parts.
  std::size_t at = 0;
  for (ScannedPart& part : parts) {
    if (!part.lines) continue;
    if (at < part.lines->begin) {
      scans.push_back(scan_and_reorder(text.subspan(at, part.lines->begin - at), arena));
    }
    scans.push_back(std::move(part.scan));
    at = part.lines->end;
  }
  if (at < text.size()) scans.push_back(scan_and_reorder(text.subspan(at), arena));
  return join_scans(std::move(scans));
}

FileScan join_scans(std::vector<FileScan>&& parts) noexcept {
  const auto failed = [](const FileScan& part) { return part.outcome != FileScan::Outcome::Valid; };
  const auto not_utf8 = std::find_if(parts.begin(), parts.end(), [](const FileScan& part) {
    return part.outcome == FileScan::Outcome::NotUtf8;
  });
  const auto first_failed = std::find_if(parts.begin(), parts.end(), failed);
  FileScan whole;
  if (not_utf8 != parts.end() || first_failed != parts.end()) {
    const FileScan& told = not_utf8 != parts.end() ? *not_utf8 : *first_failed;
    whole.outcome = told.outcome;
    whole.invalid_line = told.invalid_line;
    return whole;
  }
  try {
    std::size_t blocks = 0, groups = 0;
    for (const FileScan& part : parts) {
      blocks += part.blocks.size();
      groups += part.groups.size();
    }
    // Allocating here, inside the try, means the appends below need no memory and cannot throw out
    // of this noexcept function.
    whole.blocks.reserve(blocks);
    whole.groups.reserve(groups);
  } catch (const std::bad_alloc&) {
    whole = FileScan{};
    whole.outcome = FileScan::Outcome::OutOfMemory;
    return whole;
  }
  for (FileScan& part : parts) {
    // A part's groups name its blocks by their number within the part.
    const auto first_block = static_cast<std::uint32_t>(whole.blocks.size());
    for (BlockGroup group : part.groups) {
      // After 3 joined blocks, this part's block 0 becomes 3.
      group.block += first_block;
      whole.groups.push_back(group);
    }
    std::move(part.blocks.begin(), part.blocks.end(), std::back_inserter(whole.blocks));
    whole.line_count += part.line_count;
  }
  return whole;
}

namespace {

// What a worker made of one part.
struct PartRead {
  std::expected<void, platform::IoError> read;
  bool came_short = false;  // the file ended within the part: it shrank
  ScannedPart scanned;
};

// The parts of one file, taken in file order.
class Parts {
 public:
  using Job = Stretch;
  using Item = PartRead;

  Parts(platform::ReadableFile& file, platform::TextArena::Reservation& room, std::size_t size,
        std::size_t count, platform::TextArena& arena) noexcept
      : file_(file), room_(room), size_(size), count_(count), arena_(arena) {}

  std::optional<Stretch> take() noexcept {
    if (taken_ == count_) return std::nullopt;
    const std::size_t part = taken_++;
    const std::size_t share = size_ / count_;
    return Stretch{share * part, part + 1 == count_ ? size_ : share * (part + 1)};
  }

  PartRead make(const Stretch& part) noexcept {
    PartRead read;
    room_.ready(part.begin, part.end);  // by the part's own reader, side by side with the others
    for (std::size_t at = part.begin; at < part.end;) {
      std::expected<std::size_t, platform::IoError> got = [&] {
        try {
          return file_.read_at(at, room_.data() + at, part.end - at);
        } catch (const std::bad_alloc&) {
          return std::expected<std::size_t, platform::IoError>(std::unexpect,
                                                               platform::IoError::out_of_memory());
        }
      }();
      if (!got) {
        read.read = std::unexpected(std::move(got.error()));
        return read;
      }
      if (*got == 0) {
        read.came_short = true;
        return read;
      }
      at += *got;
    }
    read.scanned = scan_part({room_.data(), size_}, part, arena_);
    return read;
  }

 private:
  platform::ReadableFile& file_;
  platform::TextArena::Reservation& room_;
  const std::size_t size_;
  const std::size_t count_;
  platform::TextArena& arena_;
  std::size_t taken_ = 0;
};

}  // namespace

std::optional<InputFile> read_in_parts(platform::ReadableFile& file, platform::TextArena& arena,
                                       std::size_t part_size,
                                       platform::Threading threading) noexcept {
  const std::size_t size = file.size();
  const std::size_t each = std::max<std::size_t>(part_size, 1);
  const std::size_t count = std::max<std::size_t>(1, size / each + (size % each != 0));
  std::optional<platform::TextArena::Reservation> room =
      arena.reserve(std::max<std::size_t>(size, 1));
  if (!room) return InputFile::failed(platform::IoError::out_of_memory());
  std::vector<ScannedPart> scanned;
  try {
    scanned.reserve(count);
  } catch (const std::bad_alloc&) {
    return InputFile::failed(platform::IoError::out_of_memory());
  }
  std::optional<platform::IoError> error;
  bool changed_size = false;
  {
    Parts parts(file, *room, size, count, arena);
    // A worker a core: reading and scanning a part keeps one busy.
    platform::WorkerQueue<Parts> queue(parts, {.items = count}, platform::cores(), threading);
    while (std::optional<PartRead> part = queue.next()) {
      if (!part->read && !error) error = std::move(part->read.error());
      // Any part that came short, whichever finished first.
      changed_size = changed_size || part->came_short;
      scanned.push_back(std::move(part->scanned));
    }
  }
  if (error) return InputFile::failed(std::move(*error));
  if (!changed_size) {
    // A file that grew has a byte past the size it had when it was opened.
    char past = 0;
    try {
      const auto got = file.read_at(size, &past, 1);
      changed_size = !got || *got != 0;
    } catch (const std::bad_alloc&) {
      changed_size = true;
    }
  }
  if (changed_size) return std::nullopt;
  room->resize(size);
  FileScan scan = join_parts({room->data(), size}, std::move(scanned), arena);
  return InputFile{std::move(*room), std::move(scan)};
}

}  // namespace converter::formats::sage
