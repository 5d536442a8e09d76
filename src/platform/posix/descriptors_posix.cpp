#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include "platform/descriptor_budget.hpp"

namespace converter::platform {
namespace {

// The descriptors open now: /proc/self/fd's entries (less the one that
// lists them), or the three standard streams where it cannot be listed.
std::size_t open_now() noexcept {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 3;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(listing)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(listing);
  return n > 0 ? n - 1 : 0;
}

}  // namespace

DescriptorBudget& DescriptorBudget::process() noexcept {
  static DescriptorBudget budget([] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return std::size_t{1} << 20;
    }
    const std::size_t held = open_now() + 1;
    return limit.rlim_cur > held ? std::size_t(limit.rlim_cur) - held : std::size_t{0};
  }());
  return budget;
}

}  // namespace converter::platform
