#!/usr/bin/env bash
# Times the converter against the two floors on the same generated data, in
# one run: the I/O floor (every input byte read, as many written into one
# file) and the hold floor (every file read into a buffer of its own, all
# kept, then written into one file). Prints medians of wall time and peak
# memory and the converter's ratios.
#
# Usage: bench/run-bench.sh [CASE ...]     (default: 100 1024)
#   A case is SIZE_MIB (realistic files: 4 per MiB, 40 clients, 480 groups)
#   or SIZE_MIB:FILES:CLIENTS[:mixed], for example
#     100:400:8334:mixed   about 100,000 groups
#     100:100000:40        100,000 small files
#     1024:1:40:mixed      a single file of 1 GiB
#   KAVO_BENCH_DIR   where the data goes (default: /tmp/kavo-bench)
#   KAVO_BENCH_RUNS  runs per command (default: 5)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh time
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
bin="$PWD/build/bench"
root=${KAVO_BENCH_DIR:-/tmp/kavo-bench}
runs=${KAVO_BENCH_RUNS:-5}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 1024)

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# time_runs NAME DIR COMMAND...: runs the command in DIR, records "wall peak_kib" per run.
# Summary files of the run before are removed first, untimed, and so is
# $root/split: every run creates its files (replacing files costs more on
# some file systems, see the README).
time_runs() {
  local name=$1 dir=$2
  shift 2
  : >"$root/$name.times"
  for _ in $(seq "$runs"); do
    find "$dir" -maxdepth 1 -name 'Zusammenfassung_*.txt' -delete
    rm -rf "$root/split" && mkdir -p "$root/split"
    (cd "$dir" && /usr/bin/time -f '%e %M' -a -o "$root/$name.times" "$@" >/dev/null 2>&1) || true
  done
}

for case in "${sizes[@]}"; do
  IFS=: read -r size files clients mode <<<"$case"
  files=${files:-$((size * 4))}
  clients=${clients:-40}
  data="$root/data-$size-$files-$clients${mode:+-$mode}"
  if [ ! -d "$data" ]; then
    echo "generating $size MiB in $files files for $clients clients ${mode}..."
    "$bin/bench/generate_data" "$data" "$size" "$files" "$clients" $mode
  fi
  find "$data" -maxdepth 1 -name 'Zusammenfassung_*.txt' -delete
  rm -f "$data/log.txt"
  input_kib=$(find "$data" -name '*.txt' -type f -printf '%s\n' | awk '{s+=$1} END {print int(s/1024)}')
  largest_kib=$(find "$data" -name '*.txt' -type f -printf '%s\n' | sort -n | tail -1 | awk '{print int($1/1024)}')
  find "$data" -name '*.txt' -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache

  time_runs io_floor "$data" sh -c "find . -name '*.txt' -print0 | xargs -0 cat > '$root/io.out'"
  time_runs hold_floor "$data" "$bin/bench/hold_floor" "$root/hold.out"
  time_runs converter "$data" "$bin/kavo_converter_sage"
  groups=$(grep -c '     Group Mandantennummer' "$data/log.txt" || true)
  # The floor of a run that must create one file per group, for many groups.
  split=""
  if [ "$groups" -gt 1000 ]; then
    time_runs split_floor "$data" "$bin/bench/hold_floor" "$root/split/out" "$groups"
    split=$(cut -d' ' -f1 "$root/split_floor.times" | median)
    rm -rf "$root/split"
  fi
  rm -f "$root/io.out" "$root/hold.out"

  io=$(cut -d' ' -f1 "$root/io_floor.times" | median)
  hold=$(cut -d' ' -f1 "$root/hold_floor.times" | median)
  conv=$(cut -d' ' -f1 "$root/converter.times" | median)
  peak=$(cut -d' ' -f2 "$root/converter.times" | median)
  echo "== $case: $size MiB, $files files, $groups groups (input $((input_kib / 1024)) MiB, largest file ${largest_kib} KiB), medians of $runs runs"
  printf '   I/O floor   %7.2f s\n   hold floor  %7.2f s\n   converter   %7.2f s   peak %d MiB\n' \
    "$io" "$hold" "$conv" "$((peak / 1024))"
  awk -v c="$conv" -v h="$hold" -v i="$io" -v p="$peak" -v in_="$input_kib" -v l="$largest_kib" 'BEGIN {
    printf "   converter / hold floor %.2fx, / I/O floor %.2fx, peak / (input + largest file) %.2fx\n",
      c / h, c / i, p / (in_ + l) }'
  if [ -n "$split" ]; then
    awk -v c="$conv" -v s="$split" -v g="$groups" 'BEGIN {
      printf "   hold floor writing %d files %.2f s; converter / that floor %.2fx\n", g, s, c / s }'
  fi
done
