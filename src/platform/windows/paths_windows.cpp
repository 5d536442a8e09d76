/*
 * Builds extended-length paths by text alone, without looking at the disk. A relative path is
 * joined to the base, the prefix is split off, the rest is cut into components with the dots
 * resolved, and all is put together again with backslashes. This has to be done here because
 * Windows does not tidy a path that begins with \\?\.
 */
#include <vector>

#include "platform/windows/handle.hpp"
#include "platform/windows/paths.hpp"

namespace converter::platform::windows {
namespace {

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

bool is_absolute(std::wstring_view p) noexcept {
  const bool drive = p.size() >= 3 && p[1] == L':' && is_separator(p[2]);
  const bool unc = p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
  return drive || unc;
}

std::wstring current_directory() {
  // With no buffer the call returns the size including the terminating null, with one the length
  // without it. A failure, or a directory that outgrew the buffer in between, gives an empty
  // string.
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(size, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(size, dir.data());
  dir.resize(n < size ? n : 0);
  return dir;
}

}  // namespace

std::wstring extended_path(std::wstring_view base, std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return std::wstring(path);
  std::wstring full;
  if (is_absolute(path)) {
    full = path;
  } else {
    full = base;
    full += L'\\';
    full += path;
  }
  std::wstring_view rest = full;
  std::wstring prefix = L"\\\\?\\";
  if (rest.starts_with(L"\\\\?\\")) {
    rest.remove_prefix(4);
    if (rest.starts_with(L"UNC\\")) {
      prefix += L"UNC\\";
      rest.remove_prefix(4);
    }
  } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    prefix += L"UNC\\";
    rest.remove_prefix(2);
  }
  // A drive ("C:") or a UNC server and share stay in front; ".." stops there.
  std::vector<std::wstring_view> parts;
  std::size_t fixed = 0;
  if (rest.size() >= 2 && rest[1] == L':') fixed = 1;
  if (prefix.ends_with(L"UNC\\")) fixed = 2;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::wstring_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      // With base C:\work, the path ..\a/b drops "work" and becomes \\?\C:\a\b; C:\.. keeps its
      // drive and becomes \\?\C:\.
      if (parts.size() > fixed) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::wstring out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += L'\\';
    out += parts[i];
  }
  if (parts.size() == fixed && fixed == 1) out += L'\\';  // the root of a drive: "C:\"
  return out;
}

std::wstring extended_path(const std::filesystem::path& path) {
  static const std::wstring base = current_directory();
  return extended_path(base, path.native());
}

}  // namespace converter::platform::windows
