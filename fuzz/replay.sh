#!/usr/bin/env bash
# Runs a libFuzzer binary once on every input of the given directories (their
# regular files, sorted, dot files skipped; a missing directory is empty).
#   fuzz/replay.sh BINARY DIR...
# Inputs are named one by one rather than as directories: libFuzzer runs a
# named file whole, while a directory's inputs would be cut to its maximum
# input length.
set -euo pipefail
bin="$1"
shift
files=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  mapfile -t -O "${#files[@]}" files < <(find "$dir" -type f ! -name '.*' | sort)
done
if [ ${#files[@]} -eq 0 ]; then
  echo "no inputs in $*"
  exit 0
fi
exec "$bin" "${files[@]}"
