/*
 * Cuts a text at line starts so that its stretches can be scanned apart, then merges their results
 * in text order. The merge yields either one failure, without blocks or groups, or a combined list
 * with block numbers adjusted.
 */
#include "formats/sage/file_parts.hpp"

#include <algorithm>
#include <iterator>
#include <new>

namespace converter::formats::sage {

void cut_at_line_feeds(std::string_view text, std::span<std::size_t> cuts) noexcept {
  const std::size_t parts = cuts.size() - 1;
  cuts.front() = 0;
  for (std::size_t i = 1; i < parts; ++i) {
    // Starting no earlier than the previous cut keeps offsets ascending when a long line overran
    // this share. The search begins one byte early: in "ab\ncd\n" cut in two, share 3 finds the
    // feed at 2 and cuts at 3.
    const std::size_t share = std::max(cuts[i - 1], text.size() / parts * i);
    // The first line that starts at or after the share.
    const std::size_t feed = text.find('\n', share > 0 ? share - 1 : 0);
    cuts[i] = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  cuts.back() = text.size();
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

}  // namespace converter::formats::sage
