// The summary file writer: one file per group, each line ended by CR LF.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "formats/error.hpp"
#include "formats/sage/group_map.hpp"
#include "formats/sage/options.hpp"
#include "platform/file_system.hpp"

namespace converter::formats::sage {

// "Zusammenfassung_{mandantennummer}_{monat}_{jahr}.txt"
std::string summary_file_name(const GroupKeyView& key);

// Writes one summary file per group into `folder` on `file_system`, in the
// map's order, each line followed by CR LF, one file at a time. The first
// file that cannot be created or written ends the phase with IoError; files
// written before it stay complete, the rest are not touched. A summary file
// that is one of `inputs` (the files the read phase read), or that a link
// at its name leads to outside `folder`, is not cut: it ends the phase the
// same way. The lines are gathered ahead on helper threads unless `options`
// says otherwise; what is written is the same either way.
std::expected<void, ConverterError> write_summary_files(const GroupMap& map,
                                                        platform::FileSystem& file_system,
                                                        const std::filesystem::path& folder,
                                                        const platform::FileIdentities& inputs = {},
                                                        Options options = {});

}  // namespace converter::formats::sage
