// Standard output and standard error. Writes go straight to the OS, one
// complete write per call, with no buffer in between.
#pragma once

#include <expected>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/write_all.hpp"

namespace converter::platform {

// Makes missing standard streams harmless: a closed standard output or
// standard error becomes a sink, so that no file the program opens later can
// take its place; a pipe whose reader has gone, or a file that would pass
// the file-size limit, is a write error, not a signal. Call once at the start
// of the process.
void guard_standard_streams() noexcept;

// Writes `bytes` to standard output completely (a console gets the text in
// its own character form where the OS needs that), or tells how far it came:
// the bytes taken before the error, at least every line taken whole.
std::expected<void, StoppedWrite> write_stdout(std::string_view bytes);

// Writes `bytes` to standard error; failures are ignored.
void write_stderr(std::string_view bytes) noexcept;

}  // namespace converter::platform
