#!/usr/bin/env bash
# Cross-builds the static Windows .exe with MinGW-w64.
# Usage: scripts/build-windows.sh   ->  build/windows/kavo_converter_sage.exe
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKAVO_WERROR=ON >/dev/null
cmake --build build/windows -j"$(nproc)" --target kavo_converter_sage
echo "built $PWD/build/windows/kavo_converter_sage.exe"
