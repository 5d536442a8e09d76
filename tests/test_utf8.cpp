/*
 * Checks the UTF-8 helpers: validation, replacement of broken parts, and quoting for messages.
 * Validation is tested with a table of known cases and then against a separate reference
 * implementation on random input; the other two are compared with exact expected bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/reference.hpp"
#include "text/utf8.hpp"

namespace converter::text {
namespace {

TEST(Utf8, ValidationTable) {
  // The run puts the fault or the two-byte character at offset 40, so a validator that passes over
  // ASCII in larger steps must still notice it.
  const std::string ascii_run(40, 'a');
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"12345;3;2024;Miete B\xC3\xBC"
       "ro",
       true},
      {"\xEF\xBB\xBF"
       "1;1;2024;",
       true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation byte
      {"M\xFC"
       "ller",
       false},                                  // Latin-1 umlaut
      {ascii_run + "\xFF" + ascii_run, false},  // fault behind a long ASCII run
      {ascii_run + "\xC3\xA4" + ascii_run, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_quoted(c.bytes);
  }
}

TEST(Utf8, AgreesWithReferenceOnRandomBytes) {
  // The fixed seed gives the same strings in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Uniformly random bytes would seldom form long sequences. These lie at or near the limits of
  // the rules: after E0 the second byte must be at least A0, after ED at most 9F, after F4 at most
  // 8F, and C0, F5 and FF never occur.
  const unsigned char alphabet[] = {'a',  ';',  0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF, 0xC2, 0xC3,
                                    0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xC0};
  for (int round = 0; round < 200000; ++round) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(is_valid_utf8(s), reference::valid_utf8(s)) << debug_quoted(s);
  }
}

// F0 9F 98 is the start of a four-byte character and is replaced as one part. C0 can start
// nothing, so C0 80 gives two replacements. E9 announces three bytes, but the dot after it is no
// continuation byte and is kept.
TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(to_lossy_utf8("a\xF0\x9F\x98"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_lossy_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_lossy_utf8("caf\xE9.txt"), "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(to_lossy_utf8("gr\xC3\xBC\xC3\x9F"
                          "e.txt"),
            "gr\xC3\xBC\xC3\x9F"
            "e.txt");
}

TEST(Utf8, DebugQuotedEscapes) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"say \"hi\" it's", R"("say \"hi\" it's")"},
      {"a\\b", R"("a\\b")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},     // C1 control
      {"e\xCC\x81", R"("e\u{301}")"},  // combining acute accent
      {"a\xE2\x80\x8B"
       "b",
       R"("a\u{200b}b")"},                // zero width space
      {"\xE2\x80\xAE", R"("\u{202e}")"},  // right-to-left override
      {"\xEF\xBB\xBF"
       "1",
       R"("\u{feff}1")"},  // byte-order mark
      {"M\xC3\xBCller \xE2\x82\xAC", "\"M\xC3\xBCller \xE2\x82\xAC\""},
      {"\xFF", R"("\x{ff}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.expected);
}

}  // namespace
}  // namespace converter::text
