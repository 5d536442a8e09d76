// UTF-8 helpers shared by every layer: validation, lossy conversion and the
// debug escaping of texts. Pure functions on bytes; nothing here touches the OS.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace converter::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. Runs of ASCII are skipped
// sixteen bytes at a time where SSE2 is there, eight elsewhere.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Checks the sequences at the start of `bytes` up to its first ASCII byte
// (or its end): the number of bytes they take, or std::string_view::npos
// when one of them is ill-formed. For scanners that meet the non-ASCII
// bytes of a text one run at a time.
std::size_t valid_non_ascii_run(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, with U+FFFD in place of every maximal ill-formed
// subsequence (the usual "lossy" conversion).
std::string to_lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

// The debug form of a text: in double quotes, with \" \\ \n \r \t \0 escaped
// and every other character that is not printable, or that combines with the
// one before it, written as \u{hex}. A byte that is not part of valid UTF-8 is
// written as \x{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace converter::text
