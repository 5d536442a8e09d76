// The in-process kernels: the UTF-8 check alone, the scan of a file
// (checking and grouping, and reordering), adding it to the map, gathering the groups' lines
// and writing, each over realistic entry lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "add_text.hpp"
#include "formats/sage/file_scan.hpp"
#include "formats/sage/gather.hpp"
#include "formats/sage/sage.hpp"
#include "text/utf8.hpp"

namespace {

using converter::formats::sage::GroupMap;

// About `bytes` of entry lines of `clients` clients over twelve months.
std::string sample_text(std::size_t bytes, int clients, bool crlf) {
  std::mt19937_64 rng(7);
  std::string text;
  text.reserve(bytes + 256);
  char line[256];
  while (text.size() < bytes) {
    const int client = 10000 + int(rng() % std::uint64_t(clients));
    const int month = 1 + int(rng() % 12);
    const int n =
        std::snprintf(line, sizeof line,
                      "%d;%d;2024;%02d.%02d.2024;%d;1200;%llu,%02llu;S;Geb\xC3\xBC"
                      "hren %s;RE-%06llu%s",
                      client, month, 1 + int(rng() % 28), month, 4000 + int(rng() % 999),
                      static_cast<unsigned long long>(rng() % 25000),
                      static_cast<unsigned long long>(rng() % 100),
                      rng() % 2 != 0 ? "B\xC3\xBCro"
                                     : "Stra\xC3\x9F"
                                       "e",
                      static_cast<unsigned long long>(rng() % 1000000), crlf ? "\r\n" : "\n");
    text.append(line, std::size_t(n));
  }
  return text;
}

const std::string& text_64mib() {
  static const std::string text = sample_text(std::size_t{64} << 20, 40, true);
  return text;
}

void BM_Utf8Check(benchmark::State& state) {
  const std::string& text = text_64mib();
  for (auto _ : state) benchmark::DoNotOptimize(converter::text::is_valid_utf8(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_Utf8Check)->Unit(benchmark::kMillisecond);

// Checking and grouping one file's text: UTF-8, every line tested, and
// every line's group within the file (`range(0)` clients x 12 months, each
// line of a client and month of its own).
void BM_ScanFile(benchmark::State& state) {
  const std::string text = sample_text(std::size_t{64} << 20, int(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(converter::formats::sage::scan_file(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ScanFile)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);

// The scan as the read phase runs it: the text checked and grouped, and the
// lines of each block whose groups are mixed moved to lie group by group.
void BM_ScanAndReorder(benchmark::State& state) {
  const std::string sample = sample_text(std::size_t{64} << 20, int(state.range(0)), true);
  std::string text;
  std::optional<converter::platform::TextArena> arena;
  for (auto _ : state) {
    state.PauseTiming();
    text = sample;
    arena.emplace();
    state.ResumeTiming();
    auto scan = converter::formats::sage::scan_and_reorder(text, *arena);
    benchmark::DoNotOptimize(scan.line_count);
    state.PauseTiming();
    scan = {};
    arena.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sample.size()));
}
BENCHMARK(BM_ScanAndReorder)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the read phase does with a file's text: the scan, then its groups'
// lines added to the map.
void BM_CheckAndGroup(benchmark::State& state) {
  const std::string text = sample_text(std::size_t{64} << 20, int(state.range(0)), true);
  for (auto _ : state) {
    GroupMap map;
    benchmark::DoNotOptimize(converter::bench::add_text(map, text));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_CheckAndGroup)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);

// The write phase's gathering alone: every group's lines copied into the
// buffers with their line ends, on the gatherer's thread, as a writer that
// writes nothing takes them.
void BM_Gather(benchmark::State& state) {
  const std::string sample = sample_text(std::size_t{64} << 20, 40, false);
  GroupMap map;
  // In the map's arena, as the read phase leaves a file's text.
  auto room = map.arena().reserve(sample.size());
  if (!room) std::abort();
  std::memcpy(room->data(), sample.data(), sample.size());
  room->resize(sample.size());
  const std::string_view text = room->commit();
  converter::bench::add_text(map, text);
  static char fallback[std::size_t{64} << 10];
  for (auto _ : state) {
    converter::formats::sage::Gatherer gatherer(map, fallback);
    std::size_t bytes = 0;
    while (const auto piece = gatherer.next()) bytes += piece->bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_Gather)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriteSummaryFiles(benchmark::State& state) {
  const std::string text = sample_text(std::size_t{64} << 20, 40, false);
  GroupMap map;
  converter::bench::add_text(map, text);
  const auto dir =
      std::filesystem::temp_directory_path() / ("kavo-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto& fs = converter::platform::os_file_system();
  for (auto _ : state) {
    benchmark::DoNotOptimize(converter::formats::sage::write_summary_files(map, fs, dir));
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_WriteSummaryFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
