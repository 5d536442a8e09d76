#!/usr/bin/env bash
# Times the converter against floors on the same generated data, in one run,
# and prints medians of wall time and peak memory with the ratios.
#
# Floors, each a whole process timed like the converter:
#   I/O floor   every input byte read, as many written into one file
#   hold floor  every file read into a buffer of its own, all kept, then
#               written into one file (bench/hold_floor)
#   N-file floor  the hold floor writing the same bytes into as many files as
#               the converter writes summary files, in the same folder (where
#               the file system places new blocks depends on it; the names do
#               not end in .txt, so neither reads them); timed fresh (files
#               created) for many groups, and as a rerun (files replaced)
# Fresh runs start with the outputs of the run before removed; reruns start
# with them in place, as an office's monthly run in the same folder does.
# Either way the file system is synced outside the timed span, the page
# cache is warmed right before, and the commands alternate run by run.
#
# Usage: bench/run-bench.sh [CASE ...]
#   A case is SIZE_MIB (realistic files: 4 per MiB, 40 clients, 480 groups)
#   or SIZE_MIB:FILES:CLIENTS[:mixed|:interleaved], for example
#     100:400:8334:mixed      about 100,000 groups
#     100:100000:40           100,000 small files
#     1024:1:40:mixed         a single file of 1 GiB
#     100:400:40:interleaved  one to six months per file, line by line in turn
#   Default: 100 1024 100:100000:40 1024:1:40:mixed 100:400:40:interleaved
#   KAVO_BENCH_DIR   where the data goes (default: /tmp/kavo-bench)
#   KAVO_BENCH_RUNS  runs per command (default: 5)
#   KAVO_BENCH_BASELINE  another converter binary (an earlier build), timed
#                    in the same loops as the converter, for a before/after
#                    ratio from one run
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh time
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
bin="$PWD/build/bench"
root=${KAVO_BENCH_DIR:-/tmp/kavo-bench}
runs=${KAVO_BENCH_RUNS:-5}
baseline=${KAVO_BENCH_BASELINE:+$(realpath "$KAVO_BENCH_BASELINE")}
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(100 1024 100:100000:40 1024:1:40:mixed 100:400:40:interleaved)
mkdir -p "$root"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
column_median() { cut -d' ' -f"$2" "$root/$1.times" | median; }

# timed NAME DIR COMMAND...: runs the command once in DIR and appends
# "wall_seconds peak_kib" to $root/NAME.times.
timed() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && /usr/bin/time -f '%e %M' -a -o "$root/$name.times" "$@" >/dev/null 2>&1) || true
}

remove_summaries() { find "$1" -maxdepth 1 -name 'Zusammenfassung_*.txt' -delete; }
remove_split() { find "$1" -maxdepth 1 -name 'hold_floor_out.*' -delete; }
warm() { find "$1" -name '*.txt' -type f -print0 | xargs -0 cat >/dev/null; }

# converters SUFFIX RUN: times the converter, and the baseline if any, once
# each in $data (as NAME$SUFFIX). They take turns at going first: the second
# one finds the memory the first just gave back, which is faster to fill.
converters() {
  local suffix=$1 run=$2
  local order=(converter)
  if [ -n "$baseline" ]; then
    if [ $((run % 2)) -eq 0 ]; then order=(converter baseline); else order=(baseline converter); fi
  fi
  for which in "${order[@]}"; do
    local program="$bin/kavo_converter_sage"
    [ "$which" = baseline ] && program=$baseline
    [ -n "$suffix" ] || remove_summaries "$data"
    sync
    warm "$data"
    timed "$which$suffix" "$data" "$program"
  done
}

for case in "${cases[@]}"; do
  IFS=: read -r size files clients mode <<<"$case"
  files=${files:-$((size * 4))}
  clients=${clients:-40}
  data="$root/data-$size-$files-$clients${mode:+-$mode}"
  if [ ! -d "$data" ]; then
    echo "generating $size MiB in $files files for $clients clients ${mode}..."
    "$bin/bench/generate_data" "$data" "$size" "$files" "$clients" $mode
  fi
  remove_summaries "$data"
  rm -f "$data/log.txt" "$root"/*.times
  input_kib=$(find "$data" -name '*.txt' -type f -printf '%s\n' | awk '{s+=$1} END {print int(s/1024)}')
  largest_kib=$(find "$data" -name '*.txt' -type f -printf '%s\n' | sort -n | tail -1 | awk '{print int($1/1024)}')

  # One untimed run tells the number of groups.
  (cd "$data" && "$bin/kavo_converter_sage" >/dev/null 2>&1) || true
  groups=$(grep -c '^.\{20\}    Group Mandantennummer' "$data/log.txt" || true)
  split="$data/hold_floor_out"

  # Fresh runs: nothing of the run before is in place.
  for run in $(seq "$runs"); do
    rm -f "$root/io.out" "$root/hold.out"
    remove_summaries "$data"
    remove_split "$data"
    converters "" "$run"
    timed hold_floor "$data" "$bin/bench/hold_floor" "$root/hold.out"
    timed io_floor "$data" sh -c "find . -name '*.txt' ! -name 'Zusammenfassung*' -print0 | xargs -0 cat > '$root/io.out'"
    if [ "$groups" -gt 1000 ]; then
      sync
      timed split_fresh "$data" "$bin/bench/hold_floor" "$split" "$groups"
    fi
  done
  # Reruns: the summary files, and the floor's files, of the run before stay.
  remove_split "$data"
  (cd "$data" && "$bin/bench/hold_floor" "$split" "$groups")
  for run in $(seq "$runs"); do
    sync
    warm "$data"
    timed split_rerun "$data" "$bin/bench/hold_floor" "$split" "$groups"
    converters _rerun "$run"
  done
  remove_split "$data"
  rm -f "$root/io.out" "$root/hold.out"
  remove_summaries "$data"

  io=$(column_median io_floor 1)
  hold=$(column_median hold_floor 1)
  conv=$(column_median converter 1)
  peak=$(column_median converter 2)
  split_rerun=$(column_median split_rerun 1)
  conv_rerun=$(column_median converter_rerun 1)
  echo "== $case: $((input_kib / 1024)) MiB in $files files, $groups groups, largest file ${largest_kib} KiB; medians of $runs runs"
  awk -v c="$conv" -v h="$hold" -v i="$io" -v p="$peak" -v in_="$input_kib" -v l="$largest_kib" 'BEGIN {
    printf "   fresh: I/O floor %.2f s, hold floor %.2f s, converter %.2f s, peak %d MiB\n", i, h, c, p / 1024
    printf "          converter / hold floor %.2fx, / I/O floor %.2fx; peak / (input + largest file) %.2fx\n",
      c / h, c / i, p / (in_ + l) }'
  if [ "$groups" -gt 1000 ]; then
    split_fresh=$(column_median split_fresh 1)
    awk -v c="$conv" -v s="$split_fresh" -v g="$groups" 'BEGIN {
      printf "          hold floor writing %d files %.2f s; converter / that floor %.2fx\n", g, s, c / s }'
  fi
  awk -v c="$conv_rerun" -v s="$split_rerun" -v g="$groups" 'BEGIN {
    printf "   rerun: hold floor replacing %d files %.2f s, converter %.2f s; converter / that floor %.2fx\n",
      g, s, c, c / s }'
  if [ -n "$baseline" ]; then
    awk -v c="$conv" -v b="$(column_median baseline 1)" -v cr="$conv_rerun" \
      -v br="$(column_median baseline_rerun 1)" -v p="$peak" -v bp="$(column_median baseline 2)" 'BEGIN {
      printf "   baseline: fresh %.2f s (converter / baseline %.2fx), rerun %.2f s (%.2fx), peak %d MiB (%.2fx)\n",
        b, c / b, br, cr / br, bp / 1024, p / bp }'
  fi
done
