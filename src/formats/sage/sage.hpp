// converter::formats::sage: entry lines of the Sage export format, their
// grouping by Mandantennummer, Monat and Jahr, the reader and the summary
// file writer. One header per job; this one names the module's log target
// and brings them all in.
#pragma once

#include <string_view>

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/group_key.hpp"
#include "formats/sage/group_map.hpp"
#include "formats/sage/reader.hpp"
#include "formats/sage/writer.hpp"

namespace converter::formats::sage {

inline constexpr std::string_view LOG_TARGET = "converter::formats::sage";

}  // namespace converter::formats::sage
