#!/usr/bin/env bash
# Keeps the order of the engine's folders (DEVELOPERS.md, "The engine's folders and their order"): a file of
# a folder includes only its own folder and the ones below it, the root's headers being the bottom. Tests
# and their support may include any folder. Prints each include against the order and exits 1 if there is
# one; a folder of engine/ missing from the order is an error too, so that a new folder gets its place.
#   check-engine-order.sh [project root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root/engine"

# Bottom to top.
order=(messaging hublink metering sessions alerts pluginhost pipeline generators reassembly packetstore capture
       engines app)

rank() {
  local i
  for i in "${!order[@]}"; do
    [[ ${order[$i]} == "$1" ]] && { echo $((i + 1)); return; }
  done
  echo -1
}

bad=0
for dir in */; do
  dir=${dir%/}
  [[ $dir == tests ]] && continue  # the root's tests
  if [[ $(rank "$dir") -lt 0 ]]; then
    echo "engine/$dir: not in the order of the engine's folders"
    bad=1
  fi
done

# The root's own files, then each folder's, tests excepted.
check() {
  local folder=$1 own=$2
  shift 2
  local file line included target
  while IFS=: read -r file line included; do
    target=${included#*\"engine/}
    target=${target%%/*}
    [[ $target == *\"* || $target == *.h ]] && continue  # a root header: the bottom
    if [[ $(rank "$target") -lt 0 || $(rank "$target") -gt $own ]]; then
      echo "engine/$file:$line: $folder includes engine/$target, which stands above it"
      bad=1
    fi
  done < <(grep -nH '^[[:space:]]*#[[:space:]]*include[[:space:]]*"engine/' "$@" /dev/null || true)
}

check root 0 $(find . -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' \) -printf '%P\n')
for folder in "${order[@]}"; do
  [[ -d $folder ]] || continue
  mapfile -t files < <(find "$folder" -path '*/tests' -prune -o -type f \( -name '*.h' -o -name '*.cc' \) -print)
  [[ ${#files[@]} -gt 0 ]] && check "$folder" "$(rank "$folder")" "${files[@]}"
done

if [[ $bad -ne 0 ]]; then
  echo "engine folder order: includes against the order (see DEVELOPERS.md)"
  exit 1
fi
echo "engine folder order: every include outside tests follows the order"
