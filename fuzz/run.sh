#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time
# (default 30 s, KAVO_FUZZ_SECONDS) from the seed corpus, one after the
# other, as the tests labelled "fuzz". Any finding fails; the crashing input
# is left in build/fuzz/findings/ to become a regression test.
# Usage: fuzz/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh clang-19 libclang-rt-19-dev
cmake --workflow --preset fuzz
