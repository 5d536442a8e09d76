// converter::formats::sage: entry lines of the Sage export format, their
// grouping by Mandantennummer, Monat and Jahr, the reader and the summary
// file writer. One header per job; this one brings them all in, for callers
// outside the module.
#pragma once

#include "formats/sage/entry_lines.hpp"
#include "formats/sage/group_key.hpp"
#include "formats/sage/group_map.hpp"
#include "formats/sage/log_target.hpp"
#include "formats/sage/options.hpp"
#include "formats/sage/reader.hpp"
#include "formats/sage/writer.hpp"
