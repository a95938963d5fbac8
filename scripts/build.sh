#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configures (once) and builds the tree into DIR.
# NB_JOBS sets the number of parallel compile jobs (default: every core). ccache is used when it
# is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "${NB_JOBS:-$(nproc)}"
