#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time
# (default 30 s, KAVO_FUZZ_SECONDS) from the seed corpus. Any finding fails;
# the crashing input is left in build/fuzz/findings/ to become a regression test.
# Usage: fuzz/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh clang-19 libclang-rt-19-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
seconds=${KAVO_FUZZ_SECONDS:-30}
findings="$PWD/build/fuzz/findings"
mkdir -p "$findings"

status=0
for target in utf8 scan group_key reader; do
  corpus="$PWD/build/fuzz/corpus-$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/$target/* "$corpus/"
  echo "== fuzz_$target for ${seconds}s"
  if ! build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -artifact_prefix="$findings/$target-" -print_final_stats=0 "$corpus" \
      >"build/fuzz/$target.log" 2>&1; then
    echo "fuzz_$target found a fault:"
    tail -n 40 "build/fuzz/$target.log"
    status=1
  else
    grep -E '^#[0-9]+.*(DONE|pulse)' "build/fuzz/$target.log" | tail -n 1 || true
  fi
done
exit "$status"
