#!/usr/bin/env bash
# Builds the sanitizer test preset and runs every test with ctest. Extra arguments go to ctest (for example -L common).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset test
cmake --build --preset test
ctest --preset test "$@"
