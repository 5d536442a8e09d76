#include <cstdlib>
#include <cstring>

#include "platform/files.hpp"
#include "platform/windows/wide.hpp"

namespace converter::platform {
namespace {

using windows::Handle;
using windows::SHARE_ALL;

// ReadFile and WriteFile take at most a DWORD; stay well below it.
constexpr std::size_t IO_CHUNK = std::size_t{1} << 30;

}  // namespace

void* map_pages(std::size_t size) noexcept {
  // Large pages need a privilege that operators do not have; normal pages.
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t) noexcept { ::VirtualFree(pages, 0, MEM_RELEASE); }

std::expected<std::string_view, IoError> read_whole_file(const std::filesystem::path& path,
                                                         TextArena& arena) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(IoError::last_os_error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(IoError::last_os_error());

  return read_into(
      arena, size.QuadPart > 0 ? std::size_t(size.QuadPart) : 0,
      [&file](char* destination, std::size_t capacity) -> std::expected<std::size_t, IoError> {
        DWORD got = 0;
        if (!::ReadFile(file.get(), destination, DWORD(std::min(capacity, IO_CHUNK)), &got,
                        nullptr)) {
          if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
          return std::unexpected(IoError::last_os_error());
        }
        return std::size_t(got);
      });
}

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  return OutputFile(reinterpret_cast<std::intptr_t>(h));
}

OutputFile::~OutputFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<void, IoError> OutputFile::write_all(std::string_view bytes) {
  return windows::write_all(reinterpret_cast<HANDLE>(handle_), bytes);
}

bool exists(const std::filesystem::path& path) noexcept {
  // Opening follows links; no access is asked, so this works on folders too.
  Handle h(::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid();
}

std::expected<DirectoryCheck, IoError> ensure_directory(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(IoError::from_os(int(error)));
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_os(ec.value()));
    attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(IoError::last_os_error());
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? DirectoryCheck::IsDirectory
                                                      : DirectoryCheck::NotADirectory;
}

std::string file_name_identity(std::string_view utf8_name) {
  // NTFS compares names without regard to letter case.
  std::wstring wide = windows::to_wide(utf8_name);
  if (!wide.empty()) {
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), int(wide.size()),
                    wide.data(), int(wide.size()), nullptr, nullptr, 0);
  }
  return windows::to_utf8(wide);
}

std::filesystem::path path_from_utf8(std::string_view utf8_name) {
  return std::filesystem::path(windows::to_wide(utf8_name));
}

bool is_forbidden_in_file_name(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
}

}  // namespace converter::platform
