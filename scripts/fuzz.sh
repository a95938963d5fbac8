#!/usr/bin/env bash
# scripts/fuzz.sh BUILD_DIR SECONDS: runs every fuzz target of the build for SECONDS, all at once,
# each from a copy of its committed corpus (fuzz/corpus/<target>/). Fails when any target fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=(); names=()
for bin in "$dir"/fuzz/*/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$work/$name"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -r "$root/fuzz/corpus/$name/." "$work/$name/"; fi
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!); names+=("$name")
done
passed=0; failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: clean for ${seconds}s"; passed=$((passed + 1))
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 60 "$work/${names[$i]}.log"; failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
