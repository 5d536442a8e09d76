#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the fuzz targets, each for a bounded time (fuzz/run.sh);
#   2. the tests of the threaded parts (logger, arena, read-ahead, gatherer)
#      under ThreadSanitizer;
#   3. every test under AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. every test on the normal build, plus the end-to-end tests against the
#      Windows .exe under Wine and a comparison of both builds' output.
# Any failure or sanitizer report fails the command.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 clang-19 libclang-rt-19-dev

echo "==== fuzzing"
KAVO_FUZZ_SECONDS=${KAVO_FUZZ_SECONDS:-30} fuzz/run.sh

echo "==== ThreadSanitizer: the threaded parts"
cmake --workflow --preset tsan

echo "==== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cmake --workflow --preset asan

echo "==== every test, Linux and the Windows .exe under Wine"
scripts/build-windows.sh
# One Wine prefix and one wineserver for the whole run keep Wine fast.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1 </dev/null || true
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake --workflow --preset ci
