/*
 * Joins four 32-bit random draws into the two key words.
 */
#include "formats/sage/siphash.hpp"

#include <random>

namespace converter::formats::sage {

const HashKey& process_hash_key() {
  // If the device throws, the key stays unset and the next call retries.
  static const HashKey key = [] {
    std::random_device device;
    auto word = [&device] { return (std::uint64_t(device()) << 32) | device(); };
    return HashKey{word(), word()};
  }();
  return key;
}

}  // namespace converter::formats::sage
