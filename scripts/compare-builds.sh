#!/usr/bin/env bash
# Runs the Linux build and the Windows .exe (under Wine) on copies of the
# example folder and fails unless their summary files are byte-identical.
# Files are read in the order the OS lists them, and Wine lists a folder in
# another order than Linux does; a group fed by several files may therefore
# hold the same lines with the files' blocks in another order. Such a file
# passes when its bytes, sorted by line, are identical, and is reported.
# Usage: scripts/compare-builds.sh LINUX_BINARY WINDOWS_EXE
set -euo pipefail
linux_bin=$1
windows_exe=$2
examples="$(cd "$(dirname "$0")/.." && pwd)/examples"

work=$(mktemp -d "${TMPDIR:-/tmp}/kavo-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$examples" "$work/linux"
cp -R "$examples" "$work/windows"
(cd "$work/linux" && "$linux_bin" >/dev/null)
(cd "$work/windows" && wine "$windows_exe" >/dev/null)

status=0
count=0
for f in "$work"/linux/Zusammenfassung_*.txt; do
  name=$(basename "$f")
  count=$((count + 1))
  if cmp -s "$f" "$work/windows/$name"; then
    continue
  fi
  if [ -f "$work/windows/$name" ] &&
    cmp -s <(LC_ALL=C sort "$f") <(LC_ALL=C sort "$work/windows/$name"); then
    echo "same lines, input files read in another order: $name"
  else
    echo "differs: $name"
    status=1
  fi
done
windows_count=$(find "$work/windows" -maxdepth 1 -name 'Zusammenfassung_*.txt' | wc -l)
if [ "$windows_count" -ne "$count" ] || [ "$count" -eq 0 ]; then
  echo "summary files: $count from Linux, $windows_count from Windows"
  status=1
fi
[ "$status" -eq 0 ] && echo "$count summary files compared, all equal"
exit "$status"
