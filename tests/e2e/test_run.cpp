// Whole runs of the built converter: the run sequence, the log outputs and
// the error report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "e2e/runner.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace converter::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string BANNER = "Starting kavo Sage converter (version " + std::string(VERSION) + ")";

const Lines EMPTY_RUN = {
    BANNER,
    "#### Reading files:",
    "Reading files finished; read a total of 1 files",
    "#### Statistics:",
    "Found a total of 0 entries",
    "Found a total of 0 groups",
    "#### Writing files:",
    "    No files written, no entries found",
};

TEST(Run, EmptyFolderLogsEveryPhaseToConsoleAndLogFile) {
  TempDir dir;
  const RunResult run = run_converter(dir.path());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(dir.read("log.txt"), run.out);
  EXPECT_EQ(without_log_file(messages(run.out)), EMPTY_RUN);
  const std::regex line("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} [^\\r\\n]*\\n)+");
  EXPECT_TRUE(std::regex_match(run.out, line)) << run.out;
}

TEST(Run, ArgumentsAreIgnoredAndAnOldLogIsCut) {
  TempDir dir;
  dir.write("log.txt", std::string(20000, 'o') + "\n");
  const RunResult run = run_converter(dir.path(), {.args = {"--help", "x.txt"},
                                                   .stdout_mode = StdoutMode::Pipe,
                                                   .address_space_limit = 0,
                                                   .on_output = nullptr});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(without_log_file(messages(run.out)), EMPTY_RUN);
  EXPECT_EQ(dir.read("log.txt"), run.out);
}

TEST(Run, FolderNamedLogTxtCostsOnlyTheLogFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "log.txt");
  dir.write("a.txt", "1;1;2024;x\n");
  const RunResult run = run_converter(dir.path());
  EXPECT_EQ(run.exit_status, 0);
  const Lines out = messages(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), BANNER);
  EXPECT_EQ(out.back(), "    Wrote 1 entries");
  // One diagnostic per record.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), long(out.size())) << run.err;
  EXPECT_EQ(dir.read("Zusammenfassung_1_1_2024.txt"), "1;1;2024;x\r\n");
}

TEST(Run, MissingOrFullStandardOutput) {
  for (const StdoutMode mode : {StdoutMode::Closed, StdoutMode::DevFull}) {
    TempDir dir;
    dir.write("a.txt", "1;1;2024;x\n");
    const RunResult run = run_converter(
        dir.path(),
        {.args = {}, .stdout_mode = mode, .address_space_limit = 0, .on_output = nullptr});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(dir.read("Zusammenfassung_1_1_2024.txt"), "1;1;2024;x\r\n");
    if (mode == StdoutMode::Closed) {
      // A missing standard output is a sink: the log file gets every record.
      EXPECT_EQ(run.err, "");
      const Lines log = messages(dir.read("log.txt"));
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.front(), BANNER);
    } else {
      // A standard output that fails: two diagnostics a record, which is
      // then missing from the log file too.
      EXPECT_NE(run.err.find(
                    os_error("No space left on device (os error 28)", "Disk full. (os error 112)")),
                std::string::npos)
          << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n') % 2, 0);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "log.txt"));
    }
  }
}

TEST(Run, PipesWhoseReaderHasGoneAreOrdinaryWriteErrors) {
  TempDir dir;
  dir.write("a.txt", "1;1;2024;x\n");
  RunOptions options;
  options.stdout_mode = StdoutMode::BrokenPipe;
  const RunResult run = run_converter(dir.path(), options);
  EXPECT_EQ(run.exit_status, 0) << "not ended by a signal";
  EXPECT_EQ(dir.read("Zusammenfassung_1_1_2024.txt"), "1;1;2024;x\r\n");
  if (!testing_windows_build()) {
    // Every record: its console copy failed, and the record is not written.
    const std::string failed =
        "kavo_converter_sage: logger: failed to write to standard output: Broken pipe (os error "
        "32)\nkavo_converter_sage: logger: log record not written: Broken pipe (os error 32)\n";
    std::string expected;
    while (expected.size() < run.err.size()) expected += failed;
    EXPECT_EQ(run.err, expected);
  }
  EXPECT_FALSE(run.err.empty());

  // A failed run whose standard error has no reader still ends with status 1.
  std::filesystem::remove(dir.path() / "Zusammenfassung_1_1_2024.txt");
  std::filesystem::create_directory(dir.path() / "Zusammenfassung_1_1_2024.txt");
  options.stdout_mode = StdoutMode::Pipe;
  options.stderr_broken = true;
  const RunResult failed = run_converter(dir.path(), options);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_FALSE(failed.out.empty());
}

TEST(Run, WriteFailureOnAFullDisk) {
  // The device that is always full, made in the summary file's place: a
  // link to /dev/full would lead outside the working folder.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TempDir dir;
  dir.write("a.txt", "1;1;2024;x\n");
  ASSERT_EQ(::mknod((dir.path() / "Zusammenfassung_1_1_2024.txt").c_str(), S_IFCHR | 0666,
                    ::makedev(1, 7)),
            0);
  const RunResult run = run_converter(dir.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "Error: IoError occurred\n\nCaused by:\n    " +
                os_error("No space left on device (os error 28)", "Disk full. (os error 112)") +
                "\n");
  EXPECT_EQ(run.out.find("Wrote"), std::string::npos);
}

// A value of the version resource's string table, in UTF-16 as the resource
// holds it: the key, its terminator, padding, then the value.
bool has_version_string(const std::string& exe, std::string_view key, std::string_view value) {
  auto utf16 = [](std::string_view ascii) {
    std::string out;
    for (const char c : ascii) out += {c, '\0'};
    return out;
  };
  const std::string k = utf16(key) + std::string(2, '\0');
  for (std::size_t at = exe.find(k); at != std::string::npos; at = exe.find(k, at + 1)) {
    std::size_t v = at + k.size();
    while (v < exe.size() && exe[v] == '\0') ++v;
    if (exe.compare(v, 2 * value.size(), utf16(value)) == 0) return true;
  }
  return false;
}

TEST(Run, WindowsExeCarriesItsVersionAndManifest) {
  if (!testing_windows_build()) GTEST_SKIP() << "resources belong to the Windows .exe";
  const std::string exe = read_file(converter_path());
  const std::string version(VERSION);
  EXPECT_TRUE(has_version_string(exe, "FileVersion", version));
  EXPECT_TRUE(has_version_string(exe, "ProductVersion", version));
  EXPECT_TRUE(has_version_string(exe, "OriginalFilename", "kavo_converter_sage.exe"));
  EXPECT_TRUE(has_version_string(exe, "ProductName", "kavo Sage converter"));

  // The fixed part: its signature, then the file version as two words.
  const std::size_t fixed = exe.find("\xBD\x04\xEF\xFE");
  ASSERT_NE(fixed, std::string::npos);
  auto word = [&](std::size_t at) {
    std::uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(exe[at + i]);
    return w;
  };
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch), 3);
  EXPECT_EQ(word(fixed + 8), (major << 16) | minor);
  EXPECT_EQ(word(fixed + 12), patch << 16);

  EXPECT_NE(exe.find("<longPathAware"), std::string::npos);
  EXPECT_NE(exe.find(">true</longPathAware>"), std::string::npos);
  EXPECT_NE(exe.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(exe.find("name=\"kavo.converter.sage\" version=\"" + version + ".0\""),
            std::string::npos);
  // Stripped: no DWARF sections for offices.
  EXPECT_EQ(exe.find(".debug_info"), std::string::npos);
}

// The launcher of the release zip, started by cmd as a double-click starts
// it, with nothing to read on standard input; `environment` adds to the
// process's.
RunResult launch(const TempDir& dir, const std::filesystem::path& folder,
                 std::vector<std::string> environment = {}) {
  RunOptions options;
  // Quoted as Explorer starts a batch file; through a variable, which cmd
  // expands, since Wine would escape the quotes of an argument.
  environment.push_back("KAVO_LAUNCHER=\"" + wine_path(folder / "Konvertieren.cmd") + "\"");
  options.environment = std::move(environment);
  options.command = {"cmd", "/c", "%KAVO_LAUNCHER%"};
  options.timeout = std::chrono::seconds(120);
  RunResult run = run_converter(dir.path(), options);
  EXPECT_FALSE(run.timed_out);
  return run;
}

// Where the release zip was unpacked: beside the .exe under test.
std::filesystem::path unpacked_zip() {
  return std::filesystem::path(converter_path()).parent_path();
}

// The folder `name` below `dir` with the .exe and the launcher from the
// unpacked zip in it (and, where `whole_zip`, all else the zip holds).
std::filesystem::path with_launcher(const TempDir& dir, const std::string& name,
                                    bool whole_zip = false) {
  const std::filesystem::path folder = dir.path() / name;
  std::filesystem::create_directories(folder);
  for (const auto& entry : std::filesystem::directory_iterator(unpacked_zip())) {
    const std::string file = entry.path().filename().string();
    if (whole_zip || file == "kavo_converter_sage.exe" || file == "Konvertieren.cmd") {
      std::filesystem::copy_file(entry.path(), folder / file);
    }
  }
  return folder;
}

// The launcher runs the .exe in its own folder, whatever characters the
// folder's name holds, shows that folder, says how the run went (converted,
// files skipped, nothing found, failed), does not wait for a key it cannot
// get, and passes the exit status on. Without the .exe beside it, it runs
// nothing.
TEST(Run, LauncherRunsTheExeInItsFolderAndSaysHowTheRunWent) {
  if (!testing_windows_build()) GTEST_SKIP() << "the launcher belongs to the Windows build";
  TempDir dir;
  for (const std::string name :
       {"Export M\xC3\xA4rz 2024", "Kunde A & B", "Hallo! Welt", "Mandant (alt) 1"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path folder = with_launcher(dir, name);
    dir.write(std::filesystem::path(name) / "a.txt", "1;1;2024;kept\n");
    const RunResult run = launch(dir, folder);
    EXPECT_EQ(run.exit_status, 0) << run.out << run;
    if (name.find('\xC3') == std::string::npos) {
      EXPECT_NE(run.out.find(name + "\"."), std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("Die Umwandlung war erfolgreich."), std::string::npos) << run.out;
    EXPECT_EQ(read_file(folder / "Zusammenfassung_1_1_2024.txt"), "1;1;2024;kept\r\n");
  }

  const std::filesystem::path folder = dir.path() / "Kunde A & B";
  {
    SCOPED_TRACE("two files skipped, one of them unreadable");
    dir.write("Kunde A & B/header.txt", "Mandant;Monat;Jahr;Text\n1;1;2024;x\n");
    dir.write("Kunde A & B/ansi.txt", "1;1;2024;M\xE4rz\n");
    const RunResult run = launch(dir, folder);
    EXPECT_EQ(run.exit_status, 0) << run.out << run;
    EXPECT_NE(run.out.find("Dateien uebersprungen: 2. Die Gruende stehen oben und in log.txt."),
              std::string::npos)
        << run.out;
  }
  {
    SCOPED_TRACE("a folder where the summary file must go");
    std::filesystem::remove(folder / "Zusammenfassung_1_1_2024.txt");
    std::filesystem::create_directory(folder / "Zusammenfassung_1_1_2024.txt");
    const RunResult run = launch(dir, folder);
    EXPECT_EQ(run.exit_status, 1) << run.out << run;
    EXPECT_NE(run.out.find("Die Umwandlung ist fehlgeschlagen (Fehlercode 1)."), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("Error: "), std::string::npos) << run.err;
  }
  {
    SCOPED_TRACE("nothing to convert");
    const RunResult run = launch(dir, with_launcher(dir, "Leer"));
    EXPECT_EQ(run.exit_status, 0) << run.out << run;
    EXPECT_NE(run.out.find("Es wurde keine Zusammenfassung geschrieben"), std::string::npos)
        << run.out;
  }
  {
    SCOPED_TRACE("the .exe missing");
    const std::filesystem::path alone = dir.path() / "Ohne Programm";
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(unpacked_zip() / "Konvertieren.cmd", alone / "Konvertieren.cmd");
    dir.write("Ohne Programm/a.txt", "1;1;2024;x\n");
    const RunResult run = launch(dir, alone);
    EXPECT_EQ(run.exit_status, 1) << run.out << run;
    EXPECT_NE(run.out.find("fehlt kavo_converter_sage.exe"), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(alone / "log.txt"));
  }
}

// The launcher's verdict is this run's, whatever the folder holds: an old
// log.txt that another program holds, or that is read-only, or none this
// run could write, gives no verdict but says why; every file skipped is
// "Dateien uebersprungen", not "nothing found"; an old log.txt in a
// subfolder is a skipped file; another program named find earlier in PATH
// changes nothing; the whole zip unpacked into the folder adds no skipped
// file.
TEST(Run, LauncherSaysWhatThisRunDidOrThatItCannotTell) {
  if (!testing_windows_build()) GTEST_SKIP() << "the launcher belongs to the Windows build";
  const std::string cannot_tell =
      "Die Umwandlung ist durchgelaufen; ob Dateien uebersprungen wurden, laesst sich nicht "
      "sagen: log.txt ist in einem anderen Programm geoeffnet oder schreibgeschuetzt.";
  TempDir dir;
  {
    SCOPED_TRACE("log.txt held by another program throughout, two files skipped");
    const std::filesystem::path folder = with_launcher(dir, "Gehalten");
    dir.write("Gehalten/log.txt", "the log of the run before\n");
    // Enough records that a wait for each would take the run past the
    // test's time.
    for (int i = 0; i < 300; ++i)
      dir.write("Gehalten/f" + std::to_string(i) + ".txt", "1;1;2024;x\n");
    dir.write("Gehalten/kopf.txt", "Mandant;Monat;Jahr\n");
    dir.write("Gehalten/ansi.txt", "1;1;2024;M\xE4rz\n");
    const HeldFile held(folder / "log.txt");
    if (!held.held()) GTEST_SKIP() << "no program to hold log.txt (KAVO_HOLDER)";
    const RunResult run = launch(dir, folder);
    EXPECT_EQ(run.exit_status, 0) << run.out << run;
    EXPECT_NE(run.out.find(cannot_tell), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("erfolgreich"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(folder / "Zusammenfassung_1_1_2024.txt").size(), 300u * 12u);
  }
  {
    SCOPED_TRACE("log.txt read-only");
    const std::filesystem::path folder = with_launcher(dir, "Schreibgeschuetzt");
    dir.write("Schreibgeschuetzt/a.txt", "1;1;2024;x\n");
    dir.write("Schreibgeschuetzt/log.txt", "the log of the run before\n");
    std::filesystem::permissions(folder / "log.txt", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
    const RunResult run = launch(dir, folder);
    EXPECT_EQ(run.exit_status, 0) << run.out << run;
    EXPECT_NE(run.out.find(cannot_tell), std::string::npos) << run.out;
  }
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool whole_zip = false;
    bool foreign_find = false;
    const char* verdict;
  } cases[] = {
      {"every file skipped",
       {{"kopf.txt", "Mandant;Monat;Jahr\n"}, {"ansi.txt", "1;1;2024;M\xE4rz\n"}},
       false,
       false,
       "Dateien uebersprungen: 2."},
      {"an old log.txt in a subfolder",
       {{"a.txt", "1;1;2024;x\n"},
        {"alt/log.txt", "2020-01-31 08:00:00 Starting kavo Sage converter (version 0.3.0)\n"}},
       false,
       false,
       "Dateien uebersprungen: 1."},
      {"the whole zip unpacked into the folder",
       {{"a.txt", "1;1;2024;x\n"}},
       true,
       false,
       "Die Umwandlung war erfolgreich."},
      {"another find earlier in PATH, nothing to convert",
       {},
       false,
       true,
       "Es wurde keine Zusammenfassung geschrieben"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Fall " + std::to_string(n++);
    const std::filesystem::path folder = with_launcher(dir, name, c.whole_zip);
    for (const auto& [file, content] : c.files)
      dir.write(std::filesystem::path(name) / file, content);
    std::vector<std::string> environment;
    if (c.foreign_find && std::getenv("KAVO_HOLDER") == nullptr) continue;
    if (c.foreign_find) {
      // A program named find.exe that is not the system's, which fails
      // where the system's finds the line, as a Unix find does: the tests'
      // holder, which ends at once with exit status 2.
      const std::filesystem::path bin = dir.path() / "bin";
      std::filesystem::create_directories(bin);
      std::filesystem::copy_file(std::getenv("KAVO_HOLDER"), bin / "find.exe",
                                 std::filesystem::copy_options::overwrite_existing);
      environment.push_back("WINEPATH=" + wine_path(bin));
    }
    const RunResult run = launch(dir, folder, environment);
    EXPECT_EQ(run.exit_status, 0) << run.out << run;
    EXPECT_NE(run.out.find(c.verdict), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace converter::testing
