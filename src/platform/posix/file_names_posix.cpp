/*
 * Treats file names as plain bytes, which are compared exactly and turned into paths unchanged.
 */
#include "platform/file_names.hpp"
#include "text/utf8.hpp"

namespace converter::platform {

std::string name_to_utf8(const std::filesystem::path::string_type& name) {
  // Different invalid names can yield the same text, so the result does not identify a file.
  return text::to_lossy_utf8(name);
}

std::string file_name_identity(std::string_view utf8_name) { return std::string(utf8_name); }

bool file_names_compare_exactly() noexcept { return true; }

std::filesystem::path path_from_utf8(std::string_view utf8_name) {
  return std::filesystem::path(std::string(utf8_name));
}

bool is_forbidden_in_file_name(char) noexcept { return false; }

}  // namespace converter::platform
