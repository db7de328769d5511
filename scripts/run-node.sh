#!/usr/bin/env bash
# run-node.sh: starts the programs of one node on their embedded defaults, in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/devplatform/ov-devplatform
