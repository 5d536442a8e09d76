// The one thing the walker needs from each OS: folder listings and the kind
// of the root. Internal to the platform layer.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/io_error.hpp"
#include "platform/walk.hpp"

namespace converter::platform::detail {

struct Listed {
  std::filesystem::path::string_type name;  // exact native name
  EntryKind kind;                           // from the listing, links not followed
};

enum class ListStep { Entry, End, Error };

// An open folder listing; "." and ".." are never returned.
class Listing {
 public:
  virtual ~Listing() = default;
  // The next entry into `out`, the end, or an error into `error`.
  virtual ListStep next(Listed& out, IoError& error) = 0;
};

std::expected<std::unique_ptr<Listing>, IoError> open_listing(const std::filesystem::path& folder);

// The kind of the walk root, following a link.
std::expected<EntryKind, IoError> root_kind(const std::filesystem::path& root);

// A native file name as UTF-8, with U+FFFD for whatever is not valid.
std::string name_to_utf8(const std::filesystem::path::string_type& name);

}  // namespace converter::platform::detail
