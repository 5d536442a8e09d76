#!/usr/bin/env bash
# Runs one fuzz target for KAVO_FUZZ_SECONDS (default 30) from a copy of its
# seed corpus. A finding fails; the crashing input is left in
# BUILD_DIR/findings/ to become a regression test.
# Usage: fuzz/run-target.sh TARGET_BINARY SEED_CORPUS BUILD_DIR
set -euo pipefail
binary=$1
seeds=$2
build=$3
name=$(basename "$binary")
seconds=${KAVO_FUZZ_SECONDS:-30}
corpus="$build/corpus-$name"
findings="$build/findings"
mkdir -p "$corpus" "$findings"
cp "$seeds"/* "$corpus/"
echo "== $name for ${seconds}s"
if ! "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$findings/$name-" -print_final_stats=0 "$corpus" >"$build/$name.log" 2>&1; then
  echo "$name found a fault:"
  tail -n 40 "$build/$name.log"
  exit 1
fi
grep -E '^#[0-9]+.*(DONE|pulse)' "$build/$name.log" | tail -n 1 || true
