// The hold floor: the least any converter of this design must do, since it
// holds every line until the write phase. Reads every .txt file below the
// working directory into a buffer of its own, keeps them all, then writes
// them all into one file (argument 1).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: hold_floor OUT_FILE\n";
    return 2;
  }
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data(entry.file_size(), '\0');
    in.read(data.data(), std::streamsize(data.size()));
    held.push_back(std::move(data));
  }
  std::ofstream out(argv[1], std::ios::binary);
  for (const auto& data : held) out.write(data.data(), std::streamsize(data.size()));
  return out ? 0 : 1;
}
