#!/usr/bin/env bash
# Builds and runs every test twice: under AddressSanitizer and UndefinedBehaviorSanitizer (preset test), then in an
# optimised build without sanitizers (preset test-release), where faults of timing that the sanitizers' slowness
# hides come out. Extra arguments go to both ctest runs (for example -L common). Stops at the first failing step.
# VELTOR_TEST_PRUNE=1 removes each build tree once its tests pass, so a small disk holds one tree at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sanitizer tree takes about 7 GB: say so before a build that a smaller disk would stop half-way.
free_kb=$(df -Pk . | awk 'NR == 2 {print $4}')
if (( free_kb < 8 * 1024 * 1024 )); then
  echo "warning: $((free_kb / 1024)) MB free here; the sanitizer build needs about 7 GB" >&2
fi
for preset in test test-release; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" "$@"
  if [[ ${VELTOR_TEST_PRUNE:-0} == 1 ]]; then rm -rf "build/$preset"; fi
done
