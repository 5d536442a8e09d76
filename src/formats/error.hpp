// ConverterError: the error of the format layer, and its texts for people.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace converter::formats {

// The display text of every IoError.
inline constexpr std::string_view IO_ERROR_DISPLAY = "IoError occurred";

enum class ConverterErrorKind {
  InvalidHeader,
  InvalidLine,
  EmptyFile,
  IoError,
  SectionNotFound,
  BeraternummerNotFound,
  MandantennummerNotFound,
  BewegungsdatenNotFound,
};

// The error of the format layer. Carries a text for InvalidHeader,
// InvalidLine and SectionNotFound, an I/O error for IoError. It owns them,
// except an InvalidLine made by invalid_line_in(), which borrows its line.
class ConverterError {
 public:
  static ConverterError invalid_header(std::string text);
  static ConverterError invalid_line(std::string line);
  // Borrows `line`, which must outlive the error: a line can be as long as
  // the file it was read from, and is quoted from where it stands.
  static ConverterError invalid_line_in(std::string_view line) noexcept;
  static ConverterError empty_file();
  static ConverterError io_error(platform::IoError error);
  static ConverterError section_not_found(std::string section);
  static ConverterError beraternummer_not_found();
  static ConverterError mandantennummer_not_found();
  static ConverterError bewegungsdaten_not_found();

  ConverterErrorKind kind() const noexcept { return kind_; }
  // The carried text; empty for kinds that carry none.
  std::string_view text() const noexcept { return borrowed_ ? *borrowed_ : owned_; }
  // The same error owning what it carries. Throws std::bad_alloc.
  ConverterError owned() const;
  // The display text, for people.
  std::string display() const;
  // The kind's name, with the carried value's debug form in parentheses.
  std::string debug() const;
  // The carried I/O error of IoError; nullptr for every other kind.
  const platform::IoError* cause() const noexcept { return io_ ? &*io_ : nullptr; }

 private:
  ConverterError(ConverterErrorKind kind, std::string text, std::optional<platform::IoError> io)
      : kind_(kind), owned_(std::move(text)), io_(std::move(io)) {}

  ConverterErrorKind kind_;
  std::string owned_;
  std::optional<std::string_view> borrowed_;
  std::optional<platform::IoError> io_;
};

}  // namespace converter::formats
