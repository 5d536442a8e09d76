// The hold floor: the least that any converter of this design must do, as
// it holds every line until the write phase, done the cheapest way this
// machine offers. Sizes every .txt file below the working directory (summary
// files of an earlier run are not read, as the converter does not read them
// either), maps one anonymous region for all of them (the program
// zero-fills nothing), reads each file into its place in it
// with large read calls, in stretches of at most 32 MiB (so that one large
// file is read on every core too), on as many threads as the machine has cores (the
// converter reads on both cores too, and fresh memory is dear on virtual
// machines), and writes all of it into one file (argument 1) in 1 MiB calls
// (64 KiB calls with KAVO_HOLD_FLOOR_SMALL_WRITES set). With
// KAVO_HOLD_FLOOR_READY set, the mapping is the converter's own text arena
// (one room for all), and each stretch's pages are made present by its
// reader before the read, in the kind of page that costs least at the time,
// as the converter makes its rooms present.
// The writing takes as many threads as the reading (fresh page-cache pages
// are as dear as fresh anonymous ones on these machines): whole files taken
// by whichever thread is free, or one file in stretches of at most 32 MiB
// written at their offsets.
//
// With a second argument N, the held bytes are written into N files named
// OUT.0 ... OUT.N-1 instead, each an equal stretch of all held bytes: the
// floor for a run that must create one file per group. The files are written
// in order of their numbers, or with a third argument "shuffled" in an order
// drawn at random per run, as a converter whose map order is random per
// process must write them: replacing files in an order unrelated to the
// order they were created in costs the file system more (inode table and
// bitmap blocks visited at random instead of one after another).
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_arena.hpp"

namespace {

// The most one thread reads or writes of one file at a time, so that one
// large file is read and written on every core.
constexpr std::size_t STRETCH = std::size_t{32} << 20;

// Write calls of 1 MiB, or of 64 KiB (KAVO_HOLD_FLOOR_SMALL_WRITES set).
// Which costs less depends on the host: the file's pages come in pieces as
// large as the call (and its offset's alignment) allows, and a large piece
// is cheap to fill where free memory lies in large pieces already backed by
// the host, dear where the host must map it afresh.
const std::size_t WRITE_CALL = std::getenv("KAVO_HOLD_FLOOR_SMALL_WRITES") != nullptr
                                   ? std::size_t{64} << 10
                                   : std::size_t{1} << 20;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min(size, WRITE_CALL));
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

int create(const std::string& name) {
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

struct Output {
  std::string name;
  const char* data;
  std::size_t size;
};

bool write_file(const Output& out) {
  const int fd = create(out.name);
  if (fd < 0) return false;
  const bool written = write_all(fd, out.data, out.size);
  return ::close(fd) == 0 && written;
}

// Every output written directly from the held bytes, on this thread.
bool write_directly(const std::vector<Output>& outputs) {
  return std::all_of(outputs.begin(), outputs.end(), write_file);
}

// The cores this process may run on: fewer than the machine has when it is
// pinned to some (taskset), which the library's count does not see.
unsigned cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Every output written on `threads` threads: whole outputs taken in turn by
// whichever thread is free, or one output alone in stretches of at most
// 32 MiB written at their offsets, so that the file's fresh pages are
// faulted on every core.
bool write_on_threads(const std::vector<Output>& outputs, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> writers(threads - 1);
  if (outputs.size() == 1) {
    const Output& out = outputs.front();
    const int fd = create(out.name);
    if (fd < 0) return false;
    auto write_stretches = [&] {
      for (std::size_t at; (at = next.fetch_add(STRETCH)) < out.size;) {
        const std::size_t end = std::min(out.size, at + STRETCH);
        for (std::size_t done = at; done < end;) {
          const ssize_t n = ::pwrite(fd, out.data + done, std::min(end - done, WRITE_CALL),
                                     static_cast<off_t>(done));
          if (n <= 0) {
            failed = true;
            return;
          }
          done += std::size_t(n);
        }
      }
    };
    for (auto& writer : writers) writer = std::jthread(write_stretches);
    write_stretches();
    for (auto& writer : writers) writer.join();
    return ::close(fd) == 0 && !failed;
  }
  auto write_files = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < outputs.size();) {
      if (!write_file(outputs[i])) failed = true;
    }
  };
  for (auto& writer : writers) writer = std::jthread(write_files);
  write_files();
  for (auto& writer : writers) writer.join();
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: hold_floor OUT_FILE [FILES [shuffled]]\n";
    return 2;
  }
  struct Input {
    std::filesystem::path path;
    std::size_t size;
  };
  std::vector<Input> inputs;
  std::size_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".txt") continue;
    if (entry.path().filename().string().starts_with("Zusammenfassung")) continue;
    inputs.push_back({entry.path(), entry.file_size()});
    total += inputs.back().size;
  }
  // One mapping on a 2 MiB boundary, as the converter maps its blocks; huge
  // pages advised in the variant that asks for them (KAVO_HOLD_FLOOR_HUGE),
  // or chosen as the stretches are read (KAVO_HOLD_FLOOR_READY).
  constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
  const std::size_t mapped = std::max<std::size_t>(total, 1);
  converter::platform::TextArena arena;
  std::optional<converter::platform::TextArena::Reservation> room;
  char* held = nullptr;
  if (std::getenv("KAVO_HOLD_FLOOR_READY") != nullptr) {
    room = arena.reserve(mapped);
    if (!room) return 1;
    held = room->data();
  } else {
    char* const region = static_cast<char*>(::mmap(
        nullptr, mapped + LARGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED) return 1;
    held =
        region + (LARGE_PAGE - reinterpret_cast<std::uintptr_t>(region) % LARGE_PAGE) % LARGE_PAGE;
    if (std::getenv("KAVO_HOLD_FLOOR_HUGE") != nullptr) ::madvise(held, mapped, MADV_HUGEPAGE);
  }
  // The work: stretches of at most 32 MiB of each file, in walk order, each
  // read into its place by whichever thread is free, so that a large file
  // is read on every core too.
  struct Stretch {
    std::size_t file, from, size, place;
  };
  std::vector<Stretch> stretches;
  for (std::size_t i = 0, at = 0; i < inputs.size(); at += inputs[i++].size) {
    for (std::size_t from = 0; from < inputs[i].size || from == 0; from += STRETCH) {
      stretches.push_back({i, from, std::min(STRETCH, inputs[i].size - from), at + from});
      if (inputs[i].size == 0) break;
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto read_files = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < stretches.size();) {
      const Stretch& stretch = stretches[i];
      const int fd = ::open(inputs[stretch.file].path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed = true;
        return;
      }
      if (room) room->ready(stretch.place, stretch.place + stretch.size);
      std::size_t done = 0;
      while (done < stretch.size) {
        const ssize_t n = ::pread(fd, held + stretch.place + done, stretch.size - done,
                                  static_cast<off_t>(stretch.from + done));
        if (n <= 0) break;
        done += std::size_t(n);
      }
      if (done != stretch.size) failed = true;
      ::close(fd);
    }
  };
  // One thread per core, or one alone (KAVO_HOLD_FLOOR_ONE_THREAD set).
  const unsigned threads = std::getenv("KAVO_HOLD_FLOOR_ONE_THREAD") != nullptr ? 1u : cores();
  {
    std::vector<std::jthread> readers(threads - 1);
    for (auto& reader : readers) reader = std::jthread(read_files);
    read_files();
  }
  if (failed) return 1;
  const std::size_t used = total;
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::vector<Output> outputs;
  if (files <= 1) {
    outputs.push_back({argv[1], held, used});
  } else {
    // File f takes the f-th of N equal stretches (the last one the rest).
    const std::size_t each = used / files;
    std::vector<std::size_t> order(files);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (argc > 3 && std::string(argv[3]) == "shuffled") {
      std::shuffle(order.begin(), order.end(), std::mt19937_64(std::random_device{}()));
    }
    for (const std::size_t f : order) {
      outputs.push_back({std::string(argv[1]) + "." + std::to_string(f), held + each * f,
                         f + 1 == files ? used - each * f : each});
    }
  }
  return (threads > 1 ? write_on_threads(outputs, threads) : write_directly(outputs)) ? 0 : 1;
}
