/*
 * Converts file names between UTF-16 and UTF-8 and answers what depends on the system: when two
 * names are the same, and which characters a name may not hold.
 */
#include <cstring>

#include "platform/file_names.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {

std::string name_to_utf8(const std::filesystem::path::string_type& name) {
  return windows::to_utf8(name);
}

std::string file_name_identity(std::string_view utf8_name) {
  // NTFS compares names without regard to letter case.
  std::wstring wide = windows::to_wide(utf8_name);
  // LCMapStringEx rejects a length of zero, so an empty name skips it and stays empty.
  if (!wide.empty()) {
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), int(wide.size()),
                    wide.data(), int(wide.size()), nullptr, nullptr, 0);
  }
  return windows::to_utf8(wide);
}

bool file_names_compare_exactly() noexcept { return false; }

std::filesystem::path path_from_utf8(std::string_view utf8_name) {
  return std::filesystem::path(windows::to_wide(utf8_name));
}

bool is_forbidden_in_file_name(char c) noexcept {
  // Unsigned, so that bytes of multi-byte UTF-8 characters (0x80 and up) do not count as control
  // characters.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
}

}  // namespace converter::platform
