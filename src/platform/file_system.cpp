/*
 * Reads a file front to back through a callback given to read_into, and holds the file system
 * object that callers share.
 */
#include "platform/os_file_system.hpp"

namespace converter::platform {

std::expected<TextArena::Reservation, IoError> read_whole_file(ReadableFile& file,
                                                               TextArena& arena) {
  std::uint64_t at = 0;
  return read_into(
      arena, file.size(),
      [&file, &at](char* destination, std::size_t capacity) -> std::expected<std::size_t, IoError> {
        auto got = file.read_at(at, destination, capacity);
        // Advances by the bytes got, not by capacity: 100 bytes read at 0 make the next offset
        // 100.
        if (got) at += *got;
        return got;
      });
}

FileSystem& os_file_system() {
  // Built on the first call, once even when threads race here.
  static OsFileSystem file_system;
  return file_system;
}

}  // namespace converter::platform
