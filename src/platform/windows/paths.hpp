// Paths as the Windows file system must see them: extended-length paths
// ("\\?\C:\..." and "\\?\UNC\server\share\..."), which Win32 passes on
// without cleaning them up, so that a name is taken literally whatever its
// length: trailing dots and spaces stay, and nul.txt or aux.txt are files, not
// devices. Free of windows.h, so that tests can use it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace converter::platform::windows {

// `path` as an extended-length path: an absolute path as it is, a relative
// one below `base` (an absolute folder, as GetCurrentDirectoryW gives it).
// Separators become backslashes; "." components go, ".." takes the component
// before it away. A path that already begins with \\?\ or \\.\ is kept.
std::wstring extended_path(std::wstring_view base, std::wstring_view path);

// The same, relative paths below the working directory as it was at the
// first call.
std::wstring extended_path(const std::filesystem::path& path);

}  // namespace converter::platform::windows
