#!/usr/bin/env bash
# run-tests.sh <build dir> [ctest args...]: runs ctest with the servers the tests need.
set -euo pipefail
dir=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
if [ -x "$here/test-services.sh" ]; then
  # shellcheck disable=SC1091
  source "$here/test-services.sh" start
  trap '"$here/test-services.sh" stop' EXIT
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
