#!/usr/bin/env bash
# Installs what building and testing Tavelle needs on Debian 12. As root it installs what is
# missing; as another user it names the packages and stops.
set -euo pipefail

# The list lives in one file so that scripts/check-deps.sh checks the build against the very
# packages installed here.
list="$(dirname "$0")/debian-packages.txt"
[ -r "$list" ] || { echo "install-deps.sh: cannot read the package list $list" >&2; exit 1; }
read -r -a packages <<<"$(sed -e 's/#.*//' "$list" | tr -s ' \t\n' ' ')"
if [ ${#packages[@]} -eq 0 ]; then
    echo "install-deps.sh: $list names no package" >&2
    exit 1
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether unprivileged users may capture; the default (no) is right here.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
