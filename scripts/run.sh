#!/usr/bin/env bash
# Installs what is needed, builds the system and runs its main job: for now the library's
# demonstration program, which drives the platform layer, the engine loop and its workers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
exec </dev/null
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DNB_BUILD_TESTS=OFF
exec build/release/tools/demo/nb_demo "$@"
