#!/usr/bin/env bash
# Times the converter against floors on the same generated data, in one run,
# and prints medians of wall time and peak memory with the ratios.
#
# Floors, each a whole process timed like the converter, each the least
# that the same work can cost on the machine at hand:
#   I/O floor   every input byte read, as many written into one file (cat)
#   hold floor  every input read into one anonymous mapping sized from the
#               files' sizes (nothing zero-filled by the program), all of it
#               held, then written in 1 MiB or 64 KiB calls
#               (bench/hold_floor): what a converter that holds every line
#               until its write phase cannot do without. It has twelve
#               variants (huge pages advised, or not, or the pages made
#               present stretch by stretch in the kind that costs least at
#               the time, as the converter does; one thread or one per
#               core, reading and writing; 1 MiB or 64 KiB write calls)
#   N-file floor  the hold floor writing the same bytes into as many files as
#               the converter writes summary files, in the same folder (where
#               the file system places new blocks depends on it; the names do
#               not end in .txt, so neither reads them), in an order drawn at
#               random per run as the converter's map order is; timed fresh
#               (files created) and as a rerun (files replaced); for many
#               groups the rerun is also timed with the files replaced in the
#               order they were created, an order the converter cannot take
# By default the N-file floor runs in the variants that were fastest in
# earlier runs, with free memory fresh and with it fragmented: fresh, 4 KiB
# pages or made present, a thread per core, 1 MiB writes; reruns, the same
# with 64 KiB writes, and those on one thread. KAVO_BENCH_ALL_VARIANTS=1
# times all twelve, fresh and rerun, and the hold floor writing one file in
# all twelve as well (a run of the default cases then takes about 50 minutes
# instead of about 15). The fresh floor is the fastest median of the
# variants timed; the rerun floor the fastest of the N-file floor's, and
# apart the fastest of those on one thread, which replace one file at a
# time, as the converter must. Then the converter and the fresh floor's
# fastest variant are timed side by side, one right after the other, in
# pairs: the median of the pairs' ratios compares the two at the same
# moment of the host, which the fastest of many medians does not.
# Fresh runs start with the outputs of the run before removed; reruns start
# with them in place, as an office's monthly run in the same folder does.
# Either way every command finds the same folder, the file system is synced
# outside the timed span, the page cache is warmed right before, and each
# round of runs takes the commands in an order drawn at random (kept as
# order.txt and order_rerun.txt in the case's runs folder).
#
# Usage: bench/run-bench.sh [CASE ... | long]
#   A case is SIZE_MIB (realistic files: 4 per MiB, 40 clients, 480 groups)
#   or SIZE_MIB:FILES:CLIENTS[:mixed|:interleaved][:DELAY_MS], for example
#     100:400:8334:mixed      about 100,000 groups
#     100:100000:40           100,000 small files
#     1024:1:40:mixed         a single file of 1 GiB
#     100:400:40:interleaved  one to six months per file, line by line in turn
#     100:400:40::2           on a file server: every open, read and listing
#                             below the folder waits 2 ms (bench/file_server.cpp)
#   Default: 100 1024 100:100000:40 1024:1:40:mixed 100:400:40:interleaved
#            100:400:40::2 1024:4096:40::2 (under 20 minutes on two cores)
#   long     the default cases and the file-server cases at 20 ms a round
#            trip, 100:400:40::20 1024:4096:40::20 (about twice as long)
#   KAVO_BENCH_DIR   where the data goes (default: /tmp/kavo-bench); each
#                    case's times of every run of every command are kept in
#                    runs-<case's folder>/ there, one line a run:
#                    "wall_seconds peak_kib cpu_seconds"
#   KAVO_BENCH_RUNS  runs per command (default: 3)
#   KAVO_BENCH_SETTLE  seconds of pause before each timed command (default: 3)
#   KAVO_BENCH_PAIRS  pairs of the converter and the fastest fresh floor
#                    timed side by side (default: 5)
#   KAVO_BENCH_FRAGMENT_GIB  run every case with free memory fragmented on
#                    purpose: bench/fragment_memory holds every other 4 KiB
#                    page of this many GiB throughout (default: none)
#   KAVO_BENCH_BASELINE  another converter binary (an earlier build), timed
#                    in the same loops as the converter, for a before/after
#                    ratio from one run
#   KAVO_BENCH_BASELINE_ONLY  with a baseline: no floors; the converter and
#                    the baseline timed side by side in pairs, fresh and as
#                    a rerun, with the medians of the pairs' ratios
set -euo pipefail
export LC_ALL=C  # a decimal point in every figure, $EPOCHREALTIME's too
cd "$(dirname "$0")/.."

scripts/setup.sh time
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
bin="$PWD/build/bench"
root=${KAVO_BENCH_DIR:-/tmp/kavo-bench}
runs_asked=${KAVO_BENCH_RUNS:-}
settle=${KAVO_BENCH_SETTLE:-3}
pairs=${KAVO_BENCH_PAIRS:-5}
baseline=${KAVO_BENCH_BASELINE:+$(realpath "$KAVO_BENCH_BASELINE")}
default_cases=(100 1024 100:100000:40 1024:1:40:mixed 100:400:40:interleaved
  100:400:40::2 1024:4096:40::2)
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=("${default_cases[@]}")
elif [ "${cases[*]}" = long ]; then
  cases=("${default_cases[@]}" 100:400:40::20 1024:4096:40::20)
fi
mkdir -p "$root"

fragment=${KAVO_BENCH_FRAGMENT_GIB:-}
if [ -n "$fragment" ]; then
  # Held until this script ends: its standard input is a pipe that closes then.
  coproc FRAGMENT { "$bin/bench/fragment_memory" "$fragment"; }
  read -r _ <&"${FRAGMENT[0]}"
fi
thp=/sys/kernel/mm/transparent_hugepage
echo "host: $(nproc) cores, transparent huge pages $(grep -o '\[[a-z+]*\]' "$thp/enabled" 2>/dev/null || echo unknown)," \
  "defrag $(grep -o '\[[a-z+]*\]' "$thp/defrag" 2>/dev/null || echo unknown);" \
  "free memory ${fragment:+fragmented (every other 4 KiB page of $fragment GiB held), }$(awk '/MemFree/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) free"

echo "rules: speed is judged side by side: a ratio to a floor (or a baseline) is the median of pairs," \
  "the two commands one right after the other, each first in every other pair, never a median against" \
  "the lowest of many medians; a rerun is judged against the fastest floor that replaces its files one" \
  "at a time, each in its turn, as the write phase must; a file-server case against every input read by" \
  "32 readers side by side plus the summary bytes written one file at a time, under the same delays"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
column_median() { cut -d' ' -f"$2" "$root/$1.times" | median; }

# timed NAME DIR COMMAND...: runs the command once in DIR and appends
# "wall_seconds peak_kib cpu_seconds" to $root/NAME.times. The wall time is
# taken to the microsecond (time(1) gives hundredths, a tenth of a run of
# 100 MiB); the CPU time comes in hundredths.
timed() {
  local name=$1 dir=$2
  shift 2
  (
    cd "$dir"
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M %U %S' -o "$root/$name.time" "$@" >/dev/null 2>&1 || true
    echo "$start $EPOCHREALTIME" >"$root/$name.wall"
  )
  awk 'NR == FNR {wall = $2 - $1; next} {printf "%.4f %s %.2f\n", wall, $1, $2 + $3}' \
    "$root/$name.wall" "$root/$name.time" >>"$root/$name.times"
}

remove_summaries() { find "$1" -maxdepth 1 -name 'Zusammenfassung_*.txt' -delete; }
remove_split() { find "$1" -maxdepth 1 -name 'hold_floor_out.*' -delete; }
# Every command's output: the folder as no command has run in it.
remove_outputs() {
  remove_summaries "$data"
  remove_split "$data"
  rm -f "$root/io.out" "$root/hold.out"
}
warm() { find "$1" -name '*.txt' -type f -print0 | xargs -0 cat >/dev/null; }

# time_one NAME SUFFIX [AS]: times one command once in $data, as AS (by
# default NAME$SUFFIX; a fresh run of the N-file floor as NAME_fresh).
# Every command starts alike: in a fresh run (no SUFFIX) with no output of
# any command in the folder, in a rerun with all of them in place; the file
# system synced, so that nobody pays for the writeback of the one before;
# after a pause of $settle s; and with the page cache warmed right before.
# The pause matters on virtual machines that hand memory a process gave back
# to the host after about two seconds (free page reporting): a command that
# starts sooner gets much of its memory faster, so without the pause a time
# depends on what ran just before and how long the sync took.
time_one() {
  local which=$1 suffix=$2 fresh="" cmd
  case $which in
    converter) cmd=("$bin/kavo_converter_sage") ;;
    baseline) cmd=("$baseline") ;;
    hold_floor*) cmd=(env $(variant_env "$which") "$bin/bench/hold_floor" "$root/hold.out") ;;
    io_floor)
      cmd=(sh -c "find . -name '*.txt' ! -name 'Zusammenfassung*' -print0 | xargs -0 cat > '$root/io.out'") ;;
    split_ordered*) cmd=(env $(variant_env "$which") "$bin/bench/hold_floor" "$split" "$groups") ;;
    fs_floor)
      cmd=(sh -c "find . -name '*.txt' ! -name 'Zusammenfassung*' -print0 | xargs -0 -P32 -n 16 cat >/dev/null && '$bin/bench/write_floor' '$split' '$groups' '$output_bytes'") ;;
    split*)
      fresh=_fresh
      cmd=(env $(variant_env "$which") "$bin/bench/hold_floor" "$split" "$groups" shuffled) ;;
  esac
  [ -n "$suffix" ] || remove_outputs
  sync
  sleep "$settle"
  warm "$data"
  timed "${3:-$which${suffix:-$fresh}}" "$data" "${preload[@]}" "${cmd[@]}"
}

# The hold floor's variants: NAME, NAME_huge, NAME_ready, the same with _one
# (one thread), and each of them with _small (64 KiB write calls).
ALL_VARIANTS=()
for pages in "" _huge _ready; do
  for threads in "" _one; do
    for writes in "" _small; do ALL_VARIANTS+=("$threads$pages$writes"); done
  done
done
# Those timed by default: the ones that were fastest in earlier runs, with
# free memory fresh and fragmented (fresh: 4 KiB pages or made present, a
# thread per core, 1 MiB writes; reruns: the same with 64 KiB writes), and
# the same reruns on one thread. KAVO_BENCH_ALL_VARIANTS=1 times every
# variant, and the hold floor writing one file as well.
if [ -n "${KAVO_BENCH_ALL_VARIANTS:-}" ]; then
  FRESH_VARIANTS=("${ALL_VARIANTS[@]}")
  RERUN_VARIANTS=("${ALL_VARIANTS[@]}")
else
  FRESH_VARIANTS=("" _ready)
  RERUN_VARIANTS=(_small _ready_small _one_small _one_ready_small)
fi
variant_env() {
  local v=""
  case $1 in *_one*) v="$v KAVO_HOLD_FLOOR_ONE_THREAD=1" ;; esac
  case $1 in *_huge*) v="$v KAVO_HOLD_FLOOR_HUGE=1" ;; esac
  case $1 in *_ready*) v="$v KAVO_HOLD_FLOOR_READY=1" ;; esac
  case $1 in *_small*) v="$v KAVO_HOLD_FLOOR_SMALL_WRITES=1" ;; esac
  echo "${v:-KAVO_HOLD_FLOOR_VARIANT=plain}"
}
# variants NAME VARIANT...: NAME with each variant.
variants() {
  local name=$1
  shift
  for v in "$@"; do echo "$name$v"; done
}
# The rerun variants on one thread, which replace one file at a time.
ONE_THREAD=()
for v in "${RERUN_VARIANTS[@]}"; do
  case $v in *_one*) ONE_THREAD+=("$v") ;; esac
done
# fastest_among NAME SUFFIX VARIANT...: the lowest median of wall time
# among the given variants of NAME (with its SUFFIX), and which: "seconds name".
fastest_among() {
  local name=$1 suffix=$2
  shift 2
  for v in "$@"; do
    echo "$(column_median "$name$v$suffix" 1) $name$v$suffix"
  done | sort -n | head -1
}

# paired FLOOR: times the converter and the fresh FLOOR (a variant's name)
# one after the other, $pairs times, each of the two first in every other
# pair; "ratio converter floor": the median of the pairs' ratios and of
# each one's times. The host's prices move from minute to minute, and the
# fastest of many medians is a low pick among them: times taken side by side
# tell what the converter costs against that floor at the same moment.
# With SUFFIX _rerun, both run over the outputs of the run before.
paired() {
  local floor=$1 suffix=${2:-}
  rm -f "$root"/paired_*.times
  for p in $(seq "$pairs"); do
    for i in 0 1; do
      if [ $(((p + i) % 2)) -eq 0 ]; then
        time_one converter "$suffix" paired_converter
      else
        time_one "$floor" "$suffix" paired_floor
      fi
    done
  done
  [ -n "$suffix" ] || remove_outputs
  echo "$(paste -d' ' "$root/paired_converter.times" "$root/paired_floor.times" |
    awk '{print $1 / $4}' | median) $(column_median paired_converter 1) $(column_median paired_floor 1)"
}

# one_round SUFFIX RUN NAME...: times each command once, in an order drawn at
# random for the RUN-th round (the same for the same round of every run of
# the bench), and appends that order to $root/order$SUFFIX.txt. A fixed order
# would give each command the same one before it in every round, and what
# one command leaves behind (memory given back, the page cache of the files
# it wrote removed) can change what the next one pays.
one_round() {
  local suffix=$1 run=$2
  shift 2
  local names
  mapfile -t names < <(printf '%s\n' "$@" |
    awk -v seed="$run" 'BEGIN {srand(seed)} {print rand(), $0}' | sort -n | cut -d' ' -f2)
  echo "${names[*]}" >>"$root/order$suffix.txt"
  for name in "${names[@]}"; do time_one "$name" "$suffix"; done
}

# Single files of a GiB or more, "MiB converter floor" each, for the
# per-GiB comparison at the end.
single_files=()
# Every command of a file-server case runs with the delays of
# bench/file_server.cpp; none for the other cases.
preload=()
for case in "${cases[@]}"; do
  IFS=: read -r size files clients mode delay <<<"$case"
  runs=${runs_asked:-3}
  files=${files:-$((size * 4))}
  clients=${clients:-40}
  data="$root/data-$size-$files-$clients${mode:+-$mode}"
  if [ ! -d "$data" ]; then
    echo "generating $size MiB in $files files for $clients clients ${mode}..."
    "$bin/bench/generate_data" "$data" "$size" "$files" "$clients" $mode
  fi
  remove_summaries "$data"
  rm -f "$data/log.txt" "$root"/*.times "$root"/order*.txt
  input_kib=$(find "$data" -name '*.txt' -type f -printf '%s\n' | awk '{s+=$1} END {print int(s/1024)}')
  largest_kib=$(find "$data" -name '*.txt' -type f -printf '%s\n' | sort -n | tail -1 | awk '{print int($1/1024)}')

  # One untimed run tells the number of groups.
  (cd "$data" && "$bin/kavo_converter_sage" >/dev/null 2>&1) || true
  groups=$(grep -c '^.\{20\}    Group Mandantennummer' "$data/log.txt" || true)
  split="$data/hold_floor_out"
  output_bytes=$(find "$data" -maxdepth 1 -name 'Zusammenfassung_*.txt' -printf '%s\n' | awk '{s += $1} END {print s + 0}')

  if [ -n "${delay:-}" ]; then
    # A file server: the converter against every input read by 32 readers
    # side by side plus its summary bytes written into as many files one at
    # a time, all under the same delays.
    preload=(env LD_PRELOAD="$bin/bench/libfile_server.so" KAVO_FILE_SERVER_DELAY_MS="$delay")
    echo "== $case: $((input_kib / 1024)) MiB in $files files, $groups groups, on a file server: $delay ms a round trip; medians of $runs runs"
    names=(converter fs_floor)
    [ -z "$baseline" ] || names+=(baseline)
    for run in $(seq "$runs"); do one_round "" "$run" "${names[@]}"; done
    read -r ratio conv floor <<<"$(paired fs_floor)"
    awk -v c="$(column_median converter 1)" -v f="$(column_median fs_floor 1)" -v r="$ratio" \
      -v pc="$conv" -v pf="$floor" -v n="$pairs" -v p="$(column_median converter 2)" \
      -v in_="$input_kib" -v l="$largest_kib" 'BEGIN {
      printf "   fresh: floor %.3f s (32 readers, then one file at a time), converter %.3f s; converter / floor %.2fx\n", f, c, c / f
      printf "          side by side: converter / floor %.2fx (median of %d pairs; converter %.3f s, floor %.3f s)\n", r, n, pc, pf
      printf "          peak %d MiB; peak / (1.15 x (input + largest file) + 64 MiB) %.2fx\n", p / 1024, p / (1.15 * (in_ + l) + 65536) }'
    if [ -n "$baseline" ]; then
      read -r ratio conv base <<<"$(paired baseline)"
      awk -v b="$(column_median baseline 1)" -v r="$ratio" -v pc="$conv" -v pb="$base" -v n="$pairs" 'BEGIN {
        printf "   baseline: %.3f s; side by side: converter / baseline %.2fx (median of %d pairs; converter %.3f s, baseline %.3f s)\n", b, r, n, pc, pb }'
    fi
    kept="$root/runs-$(basename "$data")-fs$delay"
    rm -rf "$kept"
    mkdir -p "$kept"
    cp "$root"/*.times "$root"/order*.txt "$kept"/
    remove_outputs
    preload=()
    continue
  fi

  if [ -n "$baseline" ] && [ -n "${KAVO_BENCH_BASELINE_ONLY:-}" ]; then
    echo "== $case: $((input_kib / 1024)) MiB in $files files, $groups groups; converter and baseline side by side, $pairs pairs"
    for suffix in "" _rerun; do
      [ -z "$suffix" ] || (cd "$data" && "$bin/kavo_converter_sage" >/dev/null 2>&1) || true
      read -r ratio conv base <<<"$(paired baseline "$suffix")"
      awk -v r="$ratio" -v c="$conv" -v b="$base" -v what="${suffix:+rerun}" \
        -v cp="$(column_median paired_converter 2)" -v bp="$(column_median paired_floor 2)" 'BEGIN {
        printf "   %s: converter / baseline %.2fx (converter %.3f s, baseline %.3f s); peak %d MiB / %d MiB = %.2fx\n",
          what == "" ? "fresh" : what, r, c, b, cp / 1024, bp / 1024, cp / bp }'
    done
    remove_outputs
    continue
  fi
  # Fresh runs, then reruns over the summary files, and the floor's files,
  # of the run before.
  fresh=(converter $(variants split "${FRESH_VARIANTS[@]}") io_floor)
  [ -z "${KAVO_BENCH_ALL_VARIANTS:-}" ] || fresh+=($(variants hold_floor "${ALL_VARIANTS[@]}"))
  rerun=($(variants split "${RERUN_VARIANTS[@]}") converter)
  [ "$groups" -le 1000 ] || rerun+=($(variants split_ordered "${RERUN_VARIANTS[@]}"))
  [ -z "$baseline" ] || fresh+=(baseline) rerun+=(baseline)
  for run in $(seq "$runs"); do one_round "" "$run" "${fresh[@]}"; done
  (cd "$data" && "$bin/kavo_converter_sage" >/dev/null 2>&1) || true
  (cd "$data" && "$bin/bench/hold_floor" "$split" "$groups")
  rm -f "$root/io.out" "$root/hold.out"
  for run in $(seq "$runs"); do one_round _rerun "$run" "${rerun[@]}"; done
  remove_outputs
  kept="$root/runs-$(basename "$data")"
  rm -rf "$kept"
  mkdir -p "$kept"
  cp "$root"/*.times "$root"/order*.txt "$kept"/

  io=$(column_median io_floor 1)
  # The fresh floor: the fastest variant, writing one file or as many files
  # as the converter writes (which of the two costs less depends on the
  # host and the size: one file of several GiB can cost the writer more than
  # the same bytes in many files).
  if [ -n "${KAVO_BENCH_ALL_VARIANTS:-}" ]; then
    read -r hold hold_name <<<"$({ fastest_among hold_floor "" "${ALL_VARIANTS[@]}"
      fastest_among split _fresh "${FRESH_VARIANTS[@]}"; } | sort -n | head -1)"
  else
    read -r hold hold_name <<<"$(fastest_among split _fresh "${FRESH_VARIANTS[@]}")"
  fi
  conv=$(column_median converter 1)
  [ "$files" -ne 1 ] || [ "$size" -lt 1024 ] || single_files+=("$size $conv $hold")
  peak=$(column_median converter 2)
  conv_cpu=$(column_median converter 3)
  hold_cpu=$(column_median "$hold_name" 3)
  read -r split_rerun split_rerun_name <<<"$(fastest_among split _rerun "${RERUN_VARIANTS[@]}")"
  conv_rerun=$(column_median converter_rerun 1)
  echo "== $case: $((input_kib / 1024)) MiB in $files files, $groups groups, largest file ${largest_kib} KiB; medians of $runs runs"
  echo "   floors: fresh $hold_name, rerun $split_rerun_name (the fastest of the variants)"
  awk -v c="$conv" -v h="$hold" -v i="$io" -v p="$peak" -v in_="$input_kib" -v l="$largest_kib" \
    -v cc="$conv_cpu" -v hc="$hold_cpu" 'BEGIN {
    printf "   fresh: I/O floor %.3f s, floor %.3f s, converter %.3f s, peak %d MiB\n", i, h, c, p / 1024
    printf "          converter / floor %.2fx, / I/O floor %.2fx; CPU %.2f s, %.2fx the floor'"'"'s %.2f s\n",
      c / h, c / i, cc, cc / hc, hc
    printf "          peak / (1.15 x (input + largest file) + 64 MiB) %.2fx\n", p / (1.15 * (in_ + l) + 65536) }'
  read -r paired_ratio paired_conv paired_floor <<<"$(paired "${hold_name%_fresh}")"
  cp "$root"/paired_*.times "$kept"/
  awk -v r="$paired_ratio" -v c="$paired_conv" -v f="$paired_floor" -v n="$pairs" 'BEGIN {
    printf "          side by side with that floor: converter / floor %.2fx (median of %d pairs; converter %.3f s, floor %.3f s)\n",
      r, n, c, f }'
  if [ -n "${KAVO_BENCH_ALL_VARIANTS:-}" ]; then
    read -r one_file one_file_name <<<"$(fastest_among hold_floor "" "${ALL_VARIANTS[@]}")"
    read -r split_fresh split_fresh_name <<<"$(fastest_among split _fresh "${FRESH_VARIANTS[@]}")"
    awk -v o="$one_file" -v on="$one_file_name" -v s="$split_fresh" -v sn="$split_fresh_name" -v g="$groups" 'BEGIN {
      printf "          hold floor writing one file %.3f s (%s), writing %d files %.3f s (%s)\n", o, on, g, s, sn }'
  fi
  awk -v c="$conv_rerun" -v s="$split_rerun" -v g="$groups" 'BEGIN {
    printf "   rerun: hold floor replacing %d files %.3f s, converter %.3f s; converter / that floor %.2fx\n",
      g, s, c, c / s }'
  # The converter replaces files one at a time, each in its turn; so does
  # the floor on one thread.
  read -r one_rerun one_rerun_name <<<"$(fastest_among split _rerun "${ONE_THREAD[@]}")"
  awk -v c="$conv_rerun" -v s="$one_rerun" -v n="$one_rerun_name" 'BEGIN {
    printf "          that floor on one thread %.3f s (%s); converter / it %.2fx\n", s, n, c / s }'
  if [ "$groups" -gt 1000 ]; then
    read -r split_ordered _ <<<"$(fastest_among split_ordered _rerun "${RERUN_VARIANTS[@]}")"
    awk -v c="$conv_rerun" -v s="$split_ordered" 'BEGIN {
      printf "          that floor replacing its files in the order it created them %.3f s; converter / it %.2fx\n",
        s, c / s }'
  fi
  if [ -n "$baseline" ]; then
    awk -v c="$conv" -v b="$(column_median baseline 1)" -v cr="$conv_rerun" \
      -v br="$(column_median baseline_rerun 1)" -v p="$peak" -v bp="$(column_median baseline 2)" \
      -v cc="$conv_cpu" -v bc="$(column_median baseline 3)" 'BEGIN {
      printf "   baseline: fresh %.3f s (converter / baseline %.2fx), rerun %.3f s (%.2fx), peak %d MiB (%.2fx), CPU %.2f s (%.2fx)\n",
        b, c / b, br, cr / br, bp / 1024, p / bp, bc, cc / bc }'
    read -r ratio conv base <<<"$(paired baseline)"
    (cd "$data" && "$bin/kavo_converter_sage" >/dev/null 2>&1) || true
    read -r ratio_rerun conv_rerun base_rerun <<<"$(paired baseline _rerun)"
    remove_outputs
    awk -v r="$ratio" -v c="$conv" -v b="$base" -v rr="$ratio_rerun" -v cr="$conv_rerun" \
      -v br="$base_rerun" -v n="$pairs" 'BEGIN {
      printf "          side by side: converter / baseline fresh %.2fx (converter %.3f s, baseline %.3f s), rerun %.2fx (%.3f s, %.3f s); medians of %d pairs\n",
        r, c, b, rr, cr, br, n }'
  fi
done

# Does one large file cost in proportion to its size? Each single file of a
# GiB or more against the smallest of them, per GiB, converter and floor.
if [ ${#single_files[@]} -ge 2 ]; then
  printf '%s\n' "${single_files[@]}" | sort -n | awk '
    NR == 1 { m = $1; c = $2 / $1; f = $3 / $1; next }
    { printf "per GiB: one file of %d MiB costs the converter %.2fx what one of %d MiB does (%.2f s against %.2f s a GiB); the floor %.2fx\n",
        $1, ($2 / $1) / c, m, 1024 * $2 / $1, 1024 * c, ($3 / $1) / f }'
fi
