// The in-process kernels: UTF-8 check, cutting and testing lines, grouping
// and writing, each over realistic entry lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "formats/sage/sage.hpp"
#include "text/utf8.hpp"

namespace {

using converter::formats::sage::GroupMap;
using converter::formats::sage::LineCursor;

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

void BM_CutAndTestLines(benchmark::State& state) {
  const std::string& text = text_64mib();
  for (auto _ : state) {
    LineCursor cursor(text);
    std::string_view line;
    bool all = true;
    while (cursor.next(line)) all &= converter::formats::sage::is_entry_line(line);
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_CutAndTestLines)->Unit(benchmark::kMillisecond);

// The whole validation of one file: UTF-8, then every line cut and tested.
void BM_ValidateFile(benchmark::State& state) {
  const std::string& text = text_64mib();
  for (auto _ : state) benchmark::DoNotOptimize(converter::formats::sage::check_text(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ValidateFile)->Unit(benchmark::kMillisecond);

// The text copied into a room of the map's arena, as the reader leaves it.
converter::platform::TextArena::Room room_of(GroupMap& map, const std::string& text) {
  auto room = map.arena().reserve(text.size());
  if (!room) std::abort();
  std::memcpy(room->data(), text.data(), text.size());
  room->resize(text.size());
  return std::move(*room);
}

// Grouping 64 MiB of lines into `range(0)` clients x 12 months.
void BM_Grouping(benchmark::State& state) {
  const std::string text = sample_text(std::size_t{64} << 20, int(state.range(0)), false);
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<GroupMap>();
    auto room = room_of(*map, text);
    state.ResumeTiming();
    benchmark::DoNotOptimize(map->add_text(room.text()));
    state.PauseTiming();
    room.commit();
    map.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_Grouping)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the reader does with a file's text: one pass that checks UTF-8 and
// every line and groups each line while its block is in the cache.
void BM_CheckAndGroup(benchmark::State& state) {
  const std::string text = sample_text(std::size_t{64} << 20, int(state.range(0)), true);
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<GroupMap>();
    auto room = room_of(*map, text);
    state.ResumeTiming();
    auto batch = map->begin_text(room.text());
    const auto check = converter::formats::sage::scan_text(room.text(), [&](std::string_view line) {
      batch->add(line);
      return true;
    });
    benchmark::DoNotOptimize(check);
    batch->finish();
    batch->commit();
    state.PauseTiming();
    room.commit();
    map.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_CheckAndGroup)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteSummaryFiles(benchmark::State& state) {
  const std::string text = sample_text(std::size_t{64} << 20, 40, false);
  GroupMap map;
  auto room = room_of(map, text);
  if (!map.add_text(room.text())) std::abort();
  room.commit();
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
