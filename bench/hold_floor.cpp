// The hold floor: the least any converter of this design must do, since it
// holds every line until the write phase. Reads every .txt file below the
// working directory into a buffer of its own, keeps them all, then writes
// them all into one file (argument 1). Summary files of an earlier run are
// not read, as the converter does not read them either.
//
// With a second argument N, the held bytes are written into N files named
// OUT.0 ... OUT.N-1 instead, each an equal stretch of all held bytes: the
// floor for a run that must create one file per group.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: hold_floor OUT_FILE [FILES]\n";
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
  std::size_t total = 0;
  for (const auto& data : held) total += data.size();
  // File f takes the f-th of N equal stretches of all held bytes.
  std::size_t buffer = 0, offset = 0;
  for (std::size_t f = 0; f < files; ++f) {
    std::size_t left = f + 1 == files ? total : total / files;
    total -= left;
    std::ofstream out(std::string(argv[1]) + "." + std::to_string(f), std::ios::binary);
    while (left > 0 && buffer < held.size()) {
      const std::size_t take = std::min(left, held[buffer].size() - offset);
      out.write(held[buffer].data() + offset, std::streamsize(take));
      left -= take;
      offset += take;
      if (offset == held[buffer].size()) {
        ++buffer;
        offset = 0;
      }
    }
    if (!out) return 1;
  }
  return 0;
}
