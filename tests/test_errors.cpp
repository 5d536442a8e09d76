/*
 * Pins the exact text that errors produce on their way to the user: the one-line form of a system
 * message, the display and debug forms of a ConverterError, the warning logged in the read phase,
 * and the final report with its causes. Each later stage builds on the earlier ones, so a change
 * to how an IoError is displayed also shows up in the warning and report tests. The tests are
 * tables of an input and its full expected text, compared character by character.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "bin/run.hpp"
#include "formats/formats.hpp"
#include "support/log_capture.hpp"

namespace converter {
namespace {

using formats::ConverterError;
using platform::IoError;

// The messages and the numbers 21 and 28 are those of Linux; another platform may word or number
// the same errors differently.
TEST(IoErrorDisplay, OsErrorShowsSystemMessageAndCode) {
  EXPECT_EQ(IoError::from_os(EISDIR).display(), "Is a directory (os error 21)");
  EXPECT_EQ(IoError::from_os(ENOSPC).display(), "No space left on device (os error 28)");
  // A custom error has no system code, so its display is the bare message without an "(os error
  // N)" ending.
  const IoError own =
      IoError::custom(platform::IoErrorKind::WriteZero, "failed to write whole buffer");
  EXPECT_EQ(own.display(), "failed to write whole buffer");
}

// System messages (ntdll's, some of Windows' own) may hold a title line and
// line breaks; a log record holds one line.
TEST(IoErrorDisplay, ASystemMessageBecomesOneLine) {
  // A braced title is dropped only when it stands alone on the first line, so "{Braces} in the
  // text stay." is untouched. A line break and the indentation after it shrink to one space, and a
  // message of nothing but a break becomes empty.
  const struct {
    const char* message;
    const char* line;
  } cases[] = {
      {"The network path was not found.\r\n", "The network path was not found."},
      {"{Disk Full}\r\nThere is not enough space on the disk.\r\n",
       "There is not enough space on the disk."},
      {"{Lost Delayed-Write Data}  \nThe system was attempting to transfer file data.",
       "The system was attempting to transfer file data."},
      {"Two lines,\r\n   the second indented.", "Two lines, the second indented."},
      {"{Braces} in the text stay.", "{Braces} in the text stay."},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::as_one_line(c.message), c.line) << c.message;
  }
}

// Display inserts the offending line raw, while debug quotes it and escapes quotes and tabs. A bad
// header's text appears only in debug, and an I/O error's display leaves out its cause.
TEST(ConverterErrorTest, DisplayAndDebugOfEveryKind) {
  const std::string header_text =
      "Header is invalid; it must be of the format "
      "Beraternummer;Mandantennummer;Abrechnungszeitraum (Example: 123;048274;11/2023)";
  const struct {
    ConverterError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {ConverterError::invalid_header("anything"), header_text, R"(InvalidHeader("anything"))"},
      {ConverterError::invalid_line(""), "Line is not valid: ", R"(InvalidLine(""))"},
      {ConverterError::invalid_line("a \"q\"\tb"), "Line is not valid: a \"q\"\tb",
       R"(InvalidLine("a \"q\"\tb"))"},
      {ConverterError::empty_file(), "File is empty", "EmptyFile"},
      {ConverterError::io_error(IoError::from_os(ENOENT)), "IoError occurred",
       R"(IoError(Os { code: 2, message: "No such file or directory" }))"},
      {ConverterError::section_not_found("Bewegungsdaten"), "Section Bewegungsdaten not found",
       R"(SectionNotFound("Bewegungsdaten"))"},
      {ConverterError::beraternummer_not_found(), "Beraternummer not found",
       "BeraternummerNotFound"},
      {ConverterError::mandantennummer_not_found(), "Mandantennummer not found",
       "MandantennummerNotFound"},
      {ConverterError::bewegungsdaten_not_found(), "Bewegungsdaten not found",
       "BewegungsdatenNotFound"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Offending text goes between quotes unescaped, so x "y" is logged as "x "y"". A missing section
// is the exception to the shared prefix: it gives the raw name, then the escaped debug form.
TEST(ReadPhaseWarning, OneLinePerKind) {
  const std::string skip = "    Error while reading file, skipping it: ";
  const struct {
    ConverterError error;
    std::string warning;
  } cases[] = {
      {ConverterError::invalid_header("a;b"), skip + "Header is invalid \"a;b\""},
      {ConverterError::invalid_line("x \"y\""), skip + "Line is invalid \"x \"y\"\""},
      {ConverterError::empty_file(), skip + "File is empty"},
      {ConverterError::io_error(IoError::from_os(EACCES)),
       skip + "Permission denied (os error 13)"},
      {ConverterError::section_not_found("Kopf\"1"),
       R"(    Section Kopf"1 not found: SectionNotFound("Kopf\"1"))"},
      {ConverterError::beraternummer_not_found(), skip + "Beraternummer not found"},
      {ConverterError::mandantennummer_not_found(), skip + "Mandantennummer not found"},
      {ConverterError::bewegungsdaten_not_found(), skip + "Bewegungsdaten not found"},
  };
  for (const auto& c : cases) {
    // Every case has a capture of its own, and comparing the whole list makes an extra record fail
    // just as a missing one does.
    const testing::LogCapture log;
    formats::log_read_phase_warning(c.error);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.warning});
  }
}

TEST(ErrorReport, Layouts) {
  using bin::RunError;
  // The first member is the headline and the second the list of causes. With no causes the "Caused
  // by" block is left out; a single cause is indented by four spaces without a number; two are
  // numbered from 0, and a further line of a cause is indented by seven spaces to stand under its
  // text.
  const struct {
    RunError error;
    std::string report;
  } cases[] = {
      {{"Log file cannot be written because the specified path is not a directory", {}},
       "Error: Log file cannot be written because the specified path is not a directory\n"},
      {{"IoError occurred", {"No space left on device (os error 28)"}},
       "Error: IoError occurred\n\nCaused by:\n    No space left on device (os error 28)\n"},
      // As a failed write and a failed set-up make them.
      {RunError::from(ConverterError::io_error(IoError::from_os(ENOSPC))),
       "Error: IoError occurred\n\nCaused by:\n    No space left on device (os error 28)\n"},
      {RunError::from(bin::SetupFailure{bin::SetupFailureKind::Io, IoError::from_os(ENOENT)}),
       "Error: Log cannot be written, e.g. because the configured output directory is not "
       "accessible\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"top", {"first line\nsecond line"}},
       "Error: top\n\nCaused by:\n    first line\n    second line\n"},
      {{"top", {"near", "far\naway"}},
       "Error: top\n\nCaused by:\n    0: near\n    1: far\n       away\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bin::format_error_report(c.error), c.report);
}

}  // namespace
}  // namespace converter
