#!/usr/bin/env bash
# Cross-builds the static Windows .exe with MinGW-w64 and packs the release
# zip for offices (the .exe, the launcher and the operator guides), then unpacks the zip
# into build/package/unpacked/, where the tests take the .exe from, and
# checks what it holds.
# Usage: scripts/build-windows.sh
#   -> build/package/kavo_converter_sage-<version>-windows-x64.zip
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64 googletest
# A zip of an earlier version must not be taken for this one.
rm -rf build/package
cmake --workflow --preset package >/dev/null
zips=(build/package/kavo_converter_sage-*-windows-x64.zip)
if [ ${#zips[@]} -ne 1 ] || [ ! -f "${zips[0]}" ]; then
  echo "expected one release zip in build/package, found: ${zips[*]}" >&2
  exit 1
fi
zip=${zips[0]}
mkdir -p build/package/unpacked
(cd build/package/unpacked && cmake -E tar xf "../$(basename "$zip")")

status=0
listed=$(cd build/package/unpacked && find . -type f | sort | tr '\n' ' ')
if [ "$listed" != "./Konvertieren.cmd ./LIESMICH.TXT ./README-operators.TXT ./kavo_converter_sage.exe " ]; then
  echo "$zip holds: $listed" >&2
  status=1
fi
for guide in LIESMICH.TXT README-operators.TXT; do
  file=build/package/unpacked/$guide
  # Every line ends in CR LF, and the guide says more than its title.
  if [ -f "$file" ] && { grep -q $'[^\r]$' "$file" || grep -q '^$' "$file" ||
    [ "$(wc -l <"$file")" -lt 8 ]; }; then
    echo "$guide: a line without CR LF, or too short to be the guide" >&2
    status=1
  fi
done
# The launcher: every line ends in CR LF, and it holds ASCII alone, which
# every code page shows alike (umlauts written ae, oe, ue).
launcher=build/package/unpacked/Konvertieren.cmd
if [ -f "$launcher" ] && { grep -q $'[^\r]$' "$launcher" || LC_ALL=C grep -q $'[\x80-\xff]' "$launcher"; }; then
  echo "Konvertieren.cmd: a line without CR LF, or a byte that is not ASCII" >&2
  status=1
fi
[ "$status" -eq 0 ] || exit 1
echo "built $PWD/$zip"
