#include "e2e/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace converter::testing {
std::string converter_path() {
  const char* configured = std::getenv("KAVO_CONVERTER");
  return configured != nullptr && *configured != '\0' ? configured : KAVO_CONVERTER_PATH;
}

bool testing_windows_build() { return converter_path().ends_with(".exe"); }

std::string os_error(std::string_view linux_text, std::string_view windows_text) {
  return std::string(testing_windows_build() ? windows_text : linux_text);
}

namespace {

bool started_through_runner() {
  const char* runner = std::getenv("KAVO_RUNNER");
  return runner != nullptr && *runner != '\0';
}

RunResult run_once(const std::filesystem::path& cwd, const RunOptions& options) {
  std::vector<std::string> argv;
  if (started_through_runner()) argv.emplace_back(std::getenv("KAVO_RUNNER"));
  if (options.command.empty()) {
    argv.push_back(converter_path());
  } else {
    argv.insert(argv.end(), options.command.begin(), options.command.end());
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  int out_pipe[2];
  int err_pipe[2];
  int broken[2];  // its read end is closed before the converter starts
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(broken, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ::close(broken[0]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    if (null_in > 2) ::close(null_in);
    switch (options.stdout_mode) {
      case StdoutMode::Pipe: ::dup2(out_pipe[1], 1); break;
      case StdoutMode::DevNull: {
        const int null_out = ::open("/dev/null", O_WRONLY);
        ::dup2(null_out, 1);
        if (null_out > 2) ::close(null_out);
        break;
      }
      case StdoutMode::Closed: ::close(1); break;
      case StdoutMode::DevFull: {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 1);
        break;
      }
      case StdoutMode::BrokenPipe: ::dup2(broken[1], 1); break;
      case StdoutMode::File: {
        const int file = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, 1);
        if (file > 2) ::close(file);
        break;
      }
    }
    ::dup2(options.stderr_broken ? broken[1] : err_pipe[1], 2);
    if (options.stderr_closed) ::close(2);
    for (const std::string& entry : options.environment) ::putenv(::strdup(entry.c_str()));
    if (options.address_space_limit != 0) {
      const rlimit limit{options.address_space_limit, options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.file_size_limit != 0) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.without_file_rights) {
      // Out of the bounding set, the rights are not regained when root
      // starts the converter.
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    if (options.open_files_limit != 0) {
      // The converter starts with its three standard streams alone.
      ::close_range(3, ~0u, 0);
      const rlimit limit{options.open_files_limit, options.open_files_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(broken[1]);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char chunk[65536];
  int status = 0;
  bool exited = false;
  // Helpers that the process starts (Wine's services) may keep the pipes
  // open after it exited, so the end is the process's exit, not the pipes'.
  for (;;) {
    const int ready = ::poll(fds, 2, exited ? 0 : 50);
    if (ready < 0 && errno != EINTR) break;
    bool got_data = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, std::size_t(n));
        got_data = true;
        if (i == 0 && options.on_output) options.on_output(result.out);
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    if (exited && !got_data) break;
    if (!exited) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) exited = true;
    }
    if (!exited && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

RunResult run_converter(const std::filesystem::path& cwd, const RunOptions& options) {
  RunResult result = run_once(cwd, options);
  // The converter, once started, logs its banner or reports why it could
  // not. A failed run that printed nothing on both pipes never reached it:
  // the runner (Wine) failed to start it, which is Wine's fault, not the
  // converter's. Such a run is tried once more, and said so.
  const bool silent_failure =
      result.exit_status != 0 && !result.timed_out && result.out.empty() && result.err.empty();
  if (silent_failure && started_through_runner() && options.command.empty() &&
      options.stdout_mode == StdoutMode::Pipe && !options.stderr_broken) {
    std::cerr << "[  NOTE    ] the runner ended with exit status " << result.exit_status
              << " before the converter printed anything; started again\n";
    result = run_once(cwd, options);
  }
  return result;
}

std::string wine_path(const std::filesystem::path& path) {
  std::string windows = "Z:" + path.string();
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

HeldFile::HeldFile(const std::filesystem::path& path) {
  const char* holder = std::getenv("KAVO_HOLDER");
  if (holder == nullptr || *holder == '\0' || !started_through_runner()) return;
  int to_holder[2];
  int from_holder[2];
  if (::pipe2(to_holder, O_CLOEXEC) != 0) return;
  if (::pipe2(from_holder, O_CLOEXEC) != 0) {
    ::close(to_holder[0]);
    ::close(to_holder[1]);
    return;
  }
  const std::string runner = std::getenv("KAVO_RUNNER");
  const std::string program = holder;
  const std::string target = wine_path(path);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_holder[0], 0);
    ::dup2(from_holder[1], 1);
    const char* argv[] = {runner.c_str(), program.c_str(), "--hold", target.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  input_ = to_holder[1];
  // "held" once the file is held, or the end when the holder gave up.
  std::string said;
  char c = 0;
  while (said.size() < 16 && ::read(from_holder[0], &c, 1) == 1 && c != '\n') {
    if (c != '\r') said += c;  // a Windows program's line break is CR LF
  }
  ::close(from_holder[0]);
  held_ = pid_ > 0 && said == "held";
}

HeldFile::~HeldFile() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::ostream& operator<<(std::ostream& os, const RunResult& run) {
  constexpr std::size_t LAST_LINES = 20;
  std::size_t from = run.out.size();
  for (std::size_t lines = 0; from > 0; --from) {
    if (run.out[from - 1] == '\n' && ++lines > LAST_LINES) break;
  }
  os << "exit status " << run.exit_status << (run.timed_out ? " (timed out)" : "")
     << "\nstandard output" << (from > 0 ? ", its last lines" : "") << ":\n"
     << std::string_view(run.out).substr(from) << "\nstandard error:\n"
     << run.err;
  return os;
}

// The log of a run has log.txt among its inputs: it is read while still
// empty or, once the flusher has written to it, rejected for its banner.
// These lines drop that file's two lines so that runs compare exactly.
std::vector<std::string> without_log_file(std::vector<std::string> lines) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "Reading file log.txt") {
      const std::string& next = lines[i + 1];
      const bool expected =
          next == "    Found 0 entries" ||
          next.starts_with("    Error while reading file, skipping it: Line is invalid \"");
      if (!expected) ADD_FAILURE() << "unexpected line after Reading file log.txt: " << next;
      lines.erase(lines.begin() + long(i), lines.begin() + long(i) + 2);
      break;
    }
  }
  return lines;
}

std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    // "YYYY-MM-DD HH:MM:SS " is 20 characters.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    pos = end + 1;
  }
  return lines;
}

}  // namespace converter::testing
