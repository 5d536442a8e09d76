// Preloaded into the converter: another program that moves a link while the
// run works, at the worst moment. The first time the converter reads the
// link KAVO_MOVE_LINK (a name in the folder the call names), that link is
// replaced, right after the reading, by one whose text is KAVO_MOVE_LINK_TO.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::atomic<bool> moved{false};
}  // namespace

extern "C" ssize_t readlinkat(int folder, const char* path, char* text, size_t size) {
  using Read = ssize_t (*)(int, const char*, char*, size_t);
  static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "readlinkat"));
  const ssize_t n = real(folder, path, text, size);
  const char* name = std::getenv("KAVO_MOVE_LINK");
  const char* to = std::getenv("KAVO_MOVE_LINK_TO");
  if (n >= 0 && name != nullptr && to != nullptr && std::strcmp(path, name) == 0 &&
      !moved.exchange(true)) {
    const std::string temporary = std::string(name) + ".moving";
    if (::symlinkat(to, folder, temporary.c_str()) == 0) {
      ::renameat(folder, temporary.c_str(), folder, name);
    }
  }
  return n;
}
