// Runs the built converter as a real process in a given folder and collects
// what it printed. The converter is the build's own binary unless
// KAVO_CONVERTER names another (for example the Windows .exe), and
// KAVO_RUNNER may name a program to start it with (for example wine).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace converter::testing {

// Pipe: read by the test. BrokenPipe: a pipe whose reader has gone. File:
// the file RunOptions::stdout_file, created or cut.
enum class StdoutMode { Pipe, Closed, DevFull, DevNull, BrokenPipe, File };

struct RunResult {
  int exit_status = -1;    // -1 when the process did not exit normally
  bool timed_out = false;  // killed after RunOptions::timeout
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;
  // Another program and its arguments to run in the converter's place
  // (started with KAVO_RUNNER as well, if set).
  std::vector<std::string> command = {};
  StdoutMode stdout_mode = StdoutMode::Pipe;
  std::size_t address_space_limit = 0;     // bytes of virtual memory; 0 for none
  std::size_t open_files_limit = 0;        // RLIMIT_NOFILE; 0 for none
  std::size_t file_size_limit = 0;         // RLIMIT_FSIZE, in bytes; 0 for none
  bool stderr_broken = false;              // standard error a pipe whose reader has gone
  bool stderr_closed = false;              // no standard error at all
  std::filesystem::path stdout_file = {};  // for StdoutMode::File
  // Run without root's right to read and write every file (CAP_DAC_OVERRIDE
  // and CAP_DAC_READ_SEARCH dropped), so that file modes hold for it too.
  bool without_file_rights = false;
  std::vector<std::string> environment = {};  // more NAME=value entries for the process
  // How long the run may take before it is killed.
  std::chrono::seconds timeout = std::chrono::seconds(600);
  // Called with all of standard output so far whenever more arrives.
  std::function<void(const std::string&)> on_output = nullptr;
};

// For a failed assertion: the exit status, the last lines of standard
// output and all of standard error.
std::ostream& operator<<(std::ostream& os, const RunResult& run);

RunResult run_converter(const std::filesystem::path& cwd, const RunOptions& options = {});

// The converter under test.
std::string converter_path();

// True when the converter under test is the Windows build.
bool testing_windows_build();

// True when this build (and so the converter beside it) runs under a
// sanitizer, which reserves address space and interposes on the C library.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Another program that holds `path` with share mode 0, as Excel holds a
// file it shows, from construction until destruction: the tests' own
// holder (KAVO_HOLDER) under KAVO_RUNNER. held() is false where there is no
// holder to run or it could not hold the file.
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& path);
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();
  bool held() const noexcept { return held_; }

 private:
  int pid_ = -1;
  int input_ = -1;  // the holder's standard input: closed, it lets go
  bool held_ = false;
};

// The path of `path` as a Windows program under Wine sees it (Z:\...).
std::string wine_path(const std::filesystem::path& path);

// The text the converter under test shows for an OS error: the Linux one or
// the Windows one (as Wine words it).
std::string os_error(std::string_view linux_text, std::string_view windows_text);

// The log lines of a run without their timestamps ("2024-03-07 08:04:05 ").
std::vector<std::string> messages(const std::string& log);

// The same lines without the two that the run's own log.txt causes: read
// while still empty, or rejected for its banner once the flusher wrote it.
std::vector<std::string> without_log_file(std::vector<std::string> lines);

}  // namespace converter::testing
