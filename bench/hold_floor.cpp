// The hold floor: the least any converter of this design must do, since it
// holds every line until the write phase. Reads every .txt file below the
// working directory into a buffer of its own, keeps them all, then writes
// them all into one file (argument 1). Summary files of an earlier run are
// not read, as the converter does not read them either.
//
// With a second argument N, the held bytes are written into N files named
// OUT.0 ... OUT.N-1 instead, each an equal stretch of all held bytes: the
// floor for a run that must create one file per group. The files are written
// in order of their numbers, or with a third argument "shuffled" in an order
// drawn at random per run, as a converter whose map order is random per
// process must write them: replacing files in an order unrelated to the
// order they were created in costs the file system more (inode table and
// bitmap blocks visited at random instead of one after another).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// A place in the held buffers: byte `offset` of buffer `buffer`.
struct Place {
  std::size_t buffer, offset;
};

// Moves `place` on by `size` bytes, writing them to `out` if given.
void walk(const std::vector<std::string>& held, Place& place, std::size_t size,
          std::ofstream* out) {
  while (size > 0 && place.buffer < held.size()) {
    const std::string& data = held[place.buffer];
    const std::size_t take = std::min(size, data.size() - place.offset);
    if (out != nullptr) out->write(data.data() + place.offset, std::streamsize(take));
    size -= take;
    place.offset += take;
    if (place.offset == data.size()) place = {place.buffer + 1, 0};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: hold_floor OUT_FILE [FILES [shuffled]]\n";
    return 2;
  }
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".txt") continue;
    if (entry.path().filename().string().starts_with("Zusammenfassung")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data(entry.file_size(), '\0');
    in.read(data.data(), std::streamsize(data.size()));
    held.push_back(std::move(data));
  }
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  if (files <= 1) {
    std::ofstream out(argv[1], std::ios::binary);
    for (const auto& data : held) out.write(data.data(), std::streamsize(data.size()));
    return out ? 0 : 1;
  }
  // File f takes the f-th of N equal stretches of all held bytes (the last
  // one the rest), which begins at starts[f].
  std::size_t total = 0;
  for (const auto& data : held) total += data.size();
  const std::size_t each = total / files;
  const auto size_of = [&](std::size_t f) { return f + 1 == files ? total - each * f : each; };
  std::vector<Place> starts;
  Place place{0, 0};
  for (std::size_t f = 0; f < files; ++f) {
    starts.push_back(place);
    walk(held, place, size_of(f), nullptr);
  }
  std::vector<std::size_t> order(files);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (argc > 3 && std::string(argv[3]) == "shuffled") {
    std::shuffle(order.begin(), order.end(), std::mt19937_64(std::random_device{}()));
  }
  for (const std::size_t f : order) {
    std::ofstream out(std::string(argv[1]) + "." + std::to_string(f), std::ios::binary);
    Place at = starts[f];
    walk(held, at, size_of(f), &out);
    if (!out) return 1;
  }
  return 0;
}
