// Every form of each byte kernel against its plain definition, on the same
// bytes: so the forms agree with each other on every build.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/kernel_forms.hpp"

namespace converter {
namespace {

using reference::kernel_forms;
using text::WINDOW;

// Every byte value at every place of a window, in a window of ASCII and in
// one of two-byte characters; then random windows.
std::vector<std::string> windows() {
  std::vector<std::string> all;
  for (const std::string& filler : {std::string(WINDOW, 'a'), [] {
                                      std::string s;
                                      while (s.size() < WINDOW) s += "\xC3\xA4";
                                      return s;
                                    }()}) {
    for (int byte = 0; byte < 256; ++byte) {
      for (std::size_t at = 0; at < WINDOW; ++at) {
        std::string w = filler;
        w[at] = static_cast<char>(byte);
        all.push_back(std::move(w));
      }
    }
  }
  std::mt19937 rng(64);
  for (int i = 0; i < 20000; ++i) {
    std::string w(WINDOW, '\0');
    for (char& c : w) c = static_cast<char>(rng());
    all.push_back(std::move(w));
  }
  return all;
}

TEST(ByteKernels, EveryFormClassifiesAWindowAsThePlainDefinition) {
  const auto all = windows();
  for (const auto& form : kernel_forms()) {
    for (const std::string& w : all) {
      ASSERT_EQ(form.window_masks(w.data()), reference::window_masks(w.data())) << form.name;
      ASSERT_EQ(form.two_byte_masks(w.data()), reference::two_byte_masks(w.data())) << form.name;
    }
  }
}

TEST(ByteKernels, EveryFormSkipsAsciiToTheFirstOtherByte) {
  std::mt19937 rng(80);
  for (const auto& form : kernel_forms()) {
    for (int round = 0; round < 20000; ++round) {
      std::string bytes(rng() % 80, 'x');
      if (!bytes.empty() && rng() % 4 != 0) bytes[rng() % bytes.size()] = '\xC3';
      if (!bytes.empty() && rng() % 4 == 0) bytes[rng() % bytes.size()] = '\x80';
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      const std::size_t from = bytes.empty() ? 0 : rng() % (bytes.size() + 1);
      ASSERT_EQ(form.skip_ascii(p, from, bytes.size()),
                reference::skip_ascii(p, from, bytes.size()))
          << form.name << " " << bytes.size() << " " << from;
    }
  }
}

TEST(ByteKernels, EveryFormMasksTheKeyBytesAndKeepsTheLeadingOnes) {
  // Lines of the pattern's own bytes, and any bytes.
  std::mt19937 rng(16);
  const std::string alphabet = "0123456789;;;x/:\x80\xFF";
  for (int round = 0; round < 50000; ++round) {
    std::string bytes(text::KEY_BYTES, ' ');
    for (char& c : bytes) {
      c = round % 2 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    }
    const auto count = static_cast<unsigned>(rng() % (text::KEY_BYTES + 1));
    for (const auto& form : kernel_forms()) {
      ASSERT_EQ(form.key_masks(bytes.data()), reference::key_masks(bytes.data()))
          << form.name << " " << bytes;
      ASSERT_EQ(form.leading_words(bytes.data(), count),
                reference::leading_words(bytes.data(), count))
          << form.name << " " << bytes << " " << count;
    }
  }
}

TEST(QuickKey, IsTakenOnlyFromThePattern) {
  const struct {
    std::string text;      // from the line's start; at least sixteen bytes to load
    std::size_t line_end;  // where the line ends in it
    bool taken;
  } cases[] = {
      {"12345;3;2024;Miete...", 16, true},
      {"12345;03;2024;Mie", 16, true},
      {"1;1;2024;abcdefgh", 16, true},
      {"12345678;1;2024;", 16, true},     // the third ";" is the sixteenth byte
      {"123456789;1;2024;", 17, false},   // the third ";" lies past the sixteen bytes
      {";1;2024;xxxxxxxxxx", 18, false},  // an empty first field
      {"1;;2024;xxxxxxxxxx", 18, false},
      {"1;123;2024;xxxxxxx", 18, false},
      {"1;1;202;xxxxxxxxxx", 18, false},
      {"1;1;20245;xxxxxxxx", 18, false},
      {"1;1;2024xxxxxxxxxx", 18, false},
      {"a1;1;2024;xxxxxxxx", 18, false},  // the full test's case, not the quick key's
      {"1;1;2024;xxxxxxxxx", 8, false},   // the line ends before its third ";"
      {"1;1;2024;xxxxxxxxx", 9, true},
      {"1;1;2024;xxxxxx", 15, false},  // fewer than sixteen bytes to load
  };
  for (const auto& c : cases) {
    const auto found = reference::found_quick_key(c.text, c.line_end);
    EXPECT_EQ(found.has_value(), c.taken) << c.text;
    EXPECT_EQ(found, reference::quick_key(c.text, c.line_end)) << c.text;
  }
  // Random lines of the pattern's own bytes.
  std::mt19937 rng(16);
  const std::string alphabet = "0123456789;;;x\n";
  for (int round = 0; round < 50000; ++round) {
    std::string text(16 + rng() % 4, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const std::size_t line_end = rng() % (text.size() + 1);
    ASSERT_EQ(reference::found_quick_key(text, line_end), reference::quick_key(text, line_end))
        << text;
  }
}

}  // namespace
}  // namespace converter
