// The write floor of a file-server case: BYTES bytes, held in memory, written
// into N files named OUT.0 ... OUT.N-1, each an equal stretch, one file at a
// time, each opened, written in 1 MiB calls and closed before the next one
// is opened, in an order drawn at random per run: what the converter's write
// phase must do at the least.
// Usage: write_floor OUT N BYTES
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: write_floor OUT N BYTES\n";
    return 2;
  }
  const std::string out = argv[1];
  const std::size_t files = std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10));
  const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
  std::vector<char> held(bytes, 'x');  // made present, as the converter's lines are
  std::vector<std::size_t> order(files);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(std::random_device{}()));
  constexpr std::size_t CALL = std::size_t{1} << 20;
  const std::size_t each = bytes / files;
  for (const std::size_t f : order) {
    const std::string name = out + "." + std::to_string(f);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::perror(name.c_str());
      return 1;
    }
    const char* at = held.data() + each * f;
    const std::size_t size = f + 1 == files ? bytes - each * f : each;
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd, at + done, std::min(CALL, size - done));
      if (n <= 0) {
        std::perror(name.c_str());
        return 1;
      }
      done += std::size_t(n);
    }
    ::close(fd);
  }
  return 0;
}
