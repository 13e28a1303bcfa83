#!/usr/bin/env bash
# The main job on the embedded example. Until the engine and hub exist it shows what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bin
shopt -s nullglob
progs=("$bin"/*)
if ((${#progs[@]} == 0)); then
  echo "[main-job] libraries built; no programs yet"
  exit 0
fi
for p in "${progs[@]}"; do
  [ -x "$p" ] && [ -f "$p" ] || continue
  printf '%s: ' "$(basename "$p")"; "$p" --version
done
