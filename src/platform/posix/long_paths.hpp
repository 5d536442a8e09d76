// Opening and stat(2) of paths of any length, also those longer than the
// system allows for one path (PATH_MAX): such a path is taken a run of
// components at a time, each run relative to the folder the run before it
// opened. The walk reaches such paths below deeply nested folders.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace converter::platform::posix {

// Opens `path` as open(2) does.
int open_path(const char* path, int flags, mode_t mode = 0) noexcept;

// How open_beneath resolves a path: in one call where the kernel can
// (openat2), or one component at a time, as it does where the kernel cannot.
enum class Resolve { ByKernel, ByComponent };

// Opens the relative path `below` from the folder `dir` as openat(2) does,
// but follows no symbolic link at any component, the last one included
// (ELOOP), and never leaves `dir` (a ".." component fails).
int open_beneath(int dir, const char* below, int flags,
                 Resolve resolve = Resolve::ByKernel) noexcept;

enum class Links { Follow, DontFollow };

// stat(2) (Links::Follow) or lstat(2) (Links::DontFollow) of `path`.
int stat_path(const char* path, struct stat* st, Links links) noexcept;

// unlink(2) of `path`.
int unlink_path(const char* path) noexcept;

}  // namespace converter::platform::posix
