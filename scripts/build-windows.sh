#!/usr/bin/env bash
# Cross-builds the static Windows .exe with MinGW-w64.
# Usage: scripts/build-windows.sh   ->  build/windows/kavo_converter_sage.exe
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64
cmake --workflow --preset windows >/dev/null
echo "built $PWD/build/windows/kavo_converter_sage.exe"
