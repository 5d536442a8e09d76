/*
 * Builds the format layer's errors and renders them in two forms, one for people and one for
 * diagnosis. Each factory pairs a kind with just the payload that kind carries, so the renderers
 * can pick the payload by kind alone. Both renderers read a carried text through text(), which
 * hides whether it is owned or borrowed. The display form leaves out some of what is carried,
 * while the debug form shows it.
 */
#include "formats/error.hpp"

#include "text/utf8.hpp"

namespace converter::formats {

ConverterError ConverterError::invalid_header(std::string text) {
  return {ConverterErrorKind::InvalidHeader, std::move(text), std::nullopt};
}
ConverterError ConverterError::invalid_line(std::string line) {
  return {ConverterErrorKind::InvalidLine, std::move(line), std::nullopt};
}
// Allocates nothing, as the owned string stays empty and just a view is stored; this is what lets
// it be noexcept.
ConverterError ConverterError::invalid_line_in(std::string_view line) noexcept {
  ConverterError error{ConverterErrorKind::InvalidLine, {}, std::nullopt};
  error.borrowed_ = line;
  return error;
}
ConverterError ConverterError::owned() const {
  // The private constructor leaves borrowed_ unset, so the copy's text() falls back to its own
  // string and stays valid after the borrowed line is gone.
  ConverterError copy{kind_, std::string(text()), io_};
  return copy;
}
ConverterError ConverterError::empty_file() {
  return {ConverterErrorKind::EmptyFile, {}, std::nullopt};
}
ConverterError ConverterError::io_error(platform::IoError error) {
  return {ConverterErrorKind::IoError, {}, std::move(error)};
}
ConverterError ConverterError::section_not_found(std::string section) {
  return {ConverterErrorKind::SectionNotFound, std::move(section), std::nullopt};
}
ConverterError ConverterError::beraternummer_not_found() {
  return {ConverterErrorKind::BeraternummerNotFound, {}, std::nullopt};
}
ConverterError ConverterError::mandantennummer_not_found() {
  return {ConverterErrorKind::MandantennummerNotFound, {}, std::nullopt};
}
ConverterError ConverterError::bewegungsdaten_not_found() {
  return {ConverterErrorKind::BewegungsdatenNotFound, {}, std::nullopt};
}

std::string ConverterError::display() const {
  switch (kind_) {
    case ConverterErrorKind::InvalidHeader:
      // The rejected header is not shown here; debug() quotes it.
      return "Header is invalid; it must be of the format "
             "Beraternummer;Mandantennummer;Abrechnungszeitraum (Example: 123;048274;11/2023)";
    case ConverterErrorKind::InvalidLine: return "Line is not valid: " + std::string(text());
    case ConverterErrorKind::EmptyFile: return "File is empty";
    // A fixed text: the particular I/O failure is reached through cause().
    case ConverterErrorKind::IoError: return std::string(IO_ERROR_DISPLAY);
    case ConverterErrorKind::SectionNotFound:
      return "Section " + std::string(text()) + " not found";
    case ConverterErrorKind::BeraternummerNotFound: return "Beraternummer not found";
    case ConverterErrorKind::MandantennummerNotFound: return "Mandantennummer not found";
    case ConverterErrorKind::BewegungsdatenNotFound: return "Bewegungsdaten not found";
  }
  return {};
}

std::string ConverterError::debug() const {
  switch (kind_) {
    case ConverterErrorKind::InvalidHeader:
      return "InvalidHeader(" + text::debug_quoted(text()) + ")";
    case ConverterErrorKind::InvalidLine: return "InvalidLine(" + text::debug_quoted(text()) + ")";
    case ConverterErrorKind::EmptyFile: return "EmptyFile";
    // Dereferencing io_ relies on io_error() being the one factory that makes this kind, and it
    // always fills io_.
    case ConverterErrorKind::IoError: return "IoError(" + io_->debug() + ")";
    case ConverterErrorKind::SectionNotFound:
      return "SectionNotFound(" + text::debug_quoted(text()) + ")";
    case ConverterErrorKind::BeraternummerNotFound: return "BeraternummerNotFound";
    case ConverterErrorKind::MandantennummerNotFound: return "MandantennummerNotFound";
    case ConverterErrorKind::BewegungsdatenNotFound: return "BewegungsdatenNotFound";
  }
  return {};
}

}  // namespace converter::formats
