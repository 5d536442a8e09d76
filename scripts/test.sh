#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the formatting check (scripts/check-format.sh);
#   2. the fuzz targets, each for a bounded time (fuzz/run.sh, the tests
#      labelled "fuzz");
#   3. the converter and the unit tests built on the portable byte kernels
#      alone (the preset without SIMD);
#   4. the tests of the threaded parts (labelled "threaded": logger, arena,
#      worker queue, read phase, gatherer, writer) under ThreadSanitizer;
#   5. every test under AddressSanitizer and UndefinedBehaviorSanitizer;
#   6. the release zip for offices (scripts/build-windows.sh), then every
#      test on the normal build, plus the Windows unit tests and the
#      end-to-end tests against the .exe unpacked from that zip under Wine,
#      a comparison of both builds' output, and both builds' checks in a
#      folder of a real SMB share (scripts/test-on-share.sh: Samba's smbd on
#      the loopback address, mounted with smbnetfs; skipped with the reason
#      where FUSE or root is missing).
# Any failure or sanitizer report fails the command.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64 googletest wine wine64 clang-19 \
  libclang-rt-19-dev clang-format samba smbnetfs
# Every build compiles on all cores; each phase says when it starts.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

echo "==== formatting (at ${SECONDS} s)"
scripts/check-format.sh

echo "==== fuzzing (at ${SECONDS} s)"
KAVO_FUZZ_SECONDS=${KAVO_FUZZ_SECONDS:-30} fuzz/run.sh

echo "==== the portable byte kernels: the unit tests (at ${SECONDS} s)"
cmake --workflow --preset portable

echo "==== ThreadSanitizer: the threaded parts (at ${SECONDS} s)"
cmake --workflow --preset tsan

echo "==== AddressSanitizer and UndefinedBehaviorSanitizer: every test (at ${SECONDS} s)"
cmake --workflow --preset asan

echo "==== every test, Linux and the Windows .exe from the release zip under Wine (at ${SECONDS} s)"
scripts/build-windows.sh
# One Wine prefix and one wineserver for the whole run keep Wine fast.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1 </dev/null || true
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake --workflow --preset ci
echo "==== done (at ${SECONDS} s)"
