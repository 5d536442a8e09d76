#!/usr/bin/env bash
# Times two builds of the kernels bench side by side: PAIRS pairs, the two
# one right after the other, each first in every other pair; for each
# benchmark, the median of the pairs' ratios of real time (A / B) and each
# one's median. For a speed path inside one kernel: A a build with it, B
# one without.
# Usage: bench/pair-kernels.sh A B [FILTER] [PAIRS]
#   A, B    two bench_kernels binaries
#   FILTER  a --benchmark_filter (default: every benchmark)
#   PAIRS   default 5
set -euo pipefail
export LC_ALL=C
a=$1 b=$2 filter=${3:-.} pairs=${4:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() { # run BINARY NAME: one run's "benchmark real_time" lines, appended to NAME
  "$1" --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"/ {gsub(/"/, "", $1); print $1, $3}' >>"$out/$2"
}
for p in $(seq "$pairs"); do
  if [ $((p % 2)) -eq 1 ]; then run "$a" a; run "$b" b; else run "$b" b; run "$a" a; fi
done
# The n-th line of a benchmark in a and in b come from the same pair.
awk '
  function median(v, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  FNR == NR { ta[$1, ++na[$1]] = $2; next }
  { tb[$1, ++nb[$1]] = $2; if (nb[$1] == 1) order[++names] = $1 }
  END {
    for (k = 1; k <= names; k++) {
      name = order[k]; n = nb[name]
      for (i = 1; i <= n; i++) { r[i] = ta[name, i] / tb[name, i]; x[i] = ta[name, i]; y[i] = tb[name, i] }
      ra = median(r, n); ma = median(x, n); mb = median(y, n)
      printf "%-36s A / B %.3fx (A %.2f ms, B %.2f ms; median of %d pairs)\n", name, ra, ma, mb, n
    }
  }' "$out/a" "$out/b"
