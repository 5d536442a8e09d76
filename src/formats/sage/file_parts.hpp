// A large file read and scanned in parts on the worker queue: each part's
// bytes are read into their place in the file's reservation and the whole
// lines that lie in the part alone are scanned at once, on the worker that
// read it; the consumer joins the parts in file order and scans the lines
// that straddle two parts itself. A line feed is ASCII, so no line and no
// UTF-8 sequence is cut. The file stays one unit: one reservation, one
// outcome.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "formats/sage/file_scan.hpp"
#include "formats/sage/input_file.hpp"
#include "platform/file_system.hpp"
#include "platform/threading.hpp"

namespace converter::formats::sage {

// The bytes [begin, end) of a text.
struct Stretch {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A part's own lines within `text`, found from the part's bytes alone: from
// just past its first line feed (the text's start for the first part) to
// just past its last line feed (the text's end for the last part); nullopt
// when that holds no line.
std::optional<Stretch> own_lines(std::string_view text, Stretch part) noexcept;

// A part as its worker scanned it: its own lines, and their scan.
struct ScannedPart {
  std::optional<Stretch> lines;
  FileScan scan;
};

// Scans the own lines of `part` of `text` (reordering them in place).
ScannedPart scan_part(std::span<char> text, Stretch part, platform::TextArena& arena) noexcept;

// The parts of `text`, in text order and together covering it, joined into
// what one scan of the whole text finds; the lines between two parts' own
// lines are scanned here. Not UTF-8 anywhere outranks a failing line;
// otherwise the first line that failed, in text order, tells the outcome.
FileScan join_parts(std::span<char> text, std::vector<ScannedPart>&& parts,
                    platform::TextArena& arena) noexcept;

// The scans of consecutive stretches of one text, each a line or more,
// joined: the outcome as join_parts tells it, or every stretch's blocks
// and groups, stretch after stretch.
FileScan join_scans(std::vector<FileScan>&& scans) noexcept;

// Reads `file` into a reservation of `arena` in parts of about `part_size`
// bytes on one worker a core (with Threading::CallerOnly, on the caller's
// thread) and scans it: the file's text and scan, or its read error (the
// first in file order). nullopt when the file changed size while it was
// read (a part came up short, or a byte lies past the size it had when it
// was opened): the parts then do not make one text, and the caller reads
// the file again as a whole.
std::optional<InputFile> read_in_parts(platform::ReadableFile& file, platform::TextArena& arena,
                                       std::size_t part_size,
                                       platform::Threading threading) noexcept;

}  // namespace converter::formats::sage
