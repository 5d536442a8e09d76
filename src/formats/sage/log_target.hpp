// The log target of converter::formats::sage, said once for the rooms of the
// module that log (the reader and the summary file writer).
#pragma once

#include <string_view>

namespace converter::formats::sage {

inline constexpr std::string_view LOG_TARGET = "converter::formats::sage";

}  // namespace converter::formats::sage
