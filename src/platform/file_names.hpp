// File names as this platform's file system takes them: their UTF-8 form,
// how names in one folder compare, and what a summary file name may not hold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace converter::platform {

// The key under which the file system compares file names in one folder:
// the name itself where names are case-sensitive, its case-folded form where
// they are not.
std::string file_name_identity(std::string_view utf8_name);
// True where file_name_identity() is the name itself.
bool file_names_compare_exactly() noexcept;

// A native file name as UTF-8, with U+FFFD for whatever is not valid.
std::string name_to_utf8(const std::filesystem::path::string_type& name);

// Converts a UTF-8 file name to the native path form.
std::filesystem::path path_from_utf8(std::string_view utf8_name);

// Characters that may not stand in a summary file name on this platform
// besides the path separators and NUL, which no platform allows.
bool is_forbidden_in_file_name(char c) noexcept;

}  // namespace converter::platform
