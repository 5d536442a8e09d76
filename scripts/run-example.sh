#!/usr/bin/env bash
# Builds the converter and runs it on a copy of the bundled example folder,
# so that the checkout stays clean. Usage: scripts/run-example.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --workflow --preset release >/dev/null
converter="$PWD/build/release/kavo_converter_sage"

work=$(mktemp -d "${TMPDIR:-/tmp}/kavo-example.XXXXXX")
cp -R examples/. "$work"
echo "== running the converter in $work"
status=0
(cd "$work" && "$converter") || status=$?
echo "== exit status: $status"
echo "== summary files:"
(cd "$work" && for f in Zusammenfassung_*.txt; do [ -e "$f" ] && printf '%8d bytes  %s\n' "$(wc -c <"$f")" "$f"; done)
exit "$status"
