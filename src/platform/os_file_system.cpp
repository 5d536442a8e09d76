/*
 * Hands every caller the same OsFileSystem, constructed on the first call.
 */
#include "platform/os_file_system.hpp"

namespace converter::platform {

FileSystem& os_file_system() {
  static OsFileSystem file_system;
  return file_system;
}

}  // namespace converter::platform
