#!/usr/bin/env bash
# Builds everything (Linux and the Windows .exe) and runs every test: unit
# and end-to-end tests on Linux, the end-to-end tests against the .exe under
# Wine, and a byte comparison of both builds' output.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64 wine wine64
scripts/build-windows.sh

# One Wine prefix and one wineserver for the whole run keep Wine fast.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1 </dev/null || true
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON \
  -DKAVO_WINDOWS_EXE="$PWD/build/windows/kavo_converter_sage.exe" >/dev/null
cmake --build build/test -j"$(nproc)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"
