#!/usr/bin/env bash
# Fresh-machine set-up: installs the missing Debian packages and adds the system account (as root), builds the
# release preset and runs the main job on the embedded example.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v -e '^#' -e '^[[:space:]]*$' scripts/packages.txt)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "[setup] packages are missing and this is not root; run as root or install them first" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; keep the default without a prompt.
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The account the daemons and the engine run as unless //App/User names another ("veltor.veltor"); tests that
# run as root hand their files to it.
if [ "$(id -u)" -eq 0 ] && ! getent passwd veltor >/dev/null; then
  echo "[setup] adding the system account veltor"
  getent group veltor >/dev/null || groupadd --system veltor
  useradd --system --gid veltor --no-create-home --shell /usr/sbin/nologin veltor
fi

cmake --preset release
cmake --build --preset release

bash scripts/main-job.sh
