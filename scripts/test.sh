#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the fuzz targets, each for a bounded time (fuzz/run.sh);
#   2. the logger's tests under ThreadSanitizer;
#   3. every test under AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. every test on the normal build, plus the end-to-end tests against the
#      Windows .exe under Wine and a comparison of both builds' output.
# Any failure or sanitizer report fails the command.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 clang-19 libclang-rt-19-dev

echo "==== fuzzing"
KAVO_FUZZ_SECONDS=${KAVO_FUZZ_SECONDS:-30} fuzz/run.sh

echo "==== ThreadSanitizer: the logger"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON \
  -DKAVO_SANITIZE=thread >/dev/null
cmake --build build/tsan -j"$jobs" --target unit_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build/tsan/tests/unit_tests --gtest_filter='LoggerFixture.*:Facade.*:FormatLogLine.*'

echo "==== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON \
  -DKAVO_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "==== every test, Linux and the Windows .exe under Wine"
scripts/build-windows.sh
# One Wine prefix and one wineserver for the whole run keep Wine fast.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1 </dev/null || true
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON \
  -DKAVO_WINDOWS_EXE="$PWD/build/windows/kavo_converter_sage.exe" >/dev/null
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"
