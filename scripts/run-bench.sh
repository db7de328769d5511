#!/usr/bin/env bash
# run-bench.sh: runs every benchmark binary of the default build and prints its results.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target benches
status=0
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
for s in bench/*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" || status=1
done
exit $status
