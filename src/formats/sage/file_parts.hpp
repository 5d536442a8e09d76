// A large file's text scanned in parts, side by side: where it is cut (just
// after line feeds, so that no line and no UTF-8 sequence is cut, a line
// feed being ASCII) and how the parts' scans join into what one scan of the
// whole text finds.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "formats/sage/file_scan.hpp"

namespace converter::formats::sage {

// Where `text` is cut into parts of about equal size: the offsets, the
// first 0 and the last the text's size, each other
// one the start of the first line that starts at or after its equal share
// (or the text's end). A part may be empty (a stretch without a line feed,
// or a short text).
// `cuts` holds the parts + 1 offsets (at least 2).
void cut_at_line_feeds(std::string_view text, std::span<std::size_t> cuts) noexcept;

// The scans of the consecutive parts of one text (scan_file of each, in
// text order) joined into the scan of the whole: not UTF-8 anywhere
// outranks a failing line; otherwise the first part, in text order, that
// failed tells the outcome (its failing line is the text's first); otherwise
// every part's blocks and groups, part after part.
FileScan join_scans(std::vector<FileScan>&& parts) noexcept;

}  // namespace converter::formats::sage
