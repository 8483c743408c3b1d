#!/usr/bin/env bash
# Installs everything this tree needs on Debian 12: the Debian packages listed in
# scripts/packages/*.txt, Node.js/npm when missing, and the npm packages of the pages.
# Safe to run again: it only installs what is missing. Runs as root or with sudo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    wanted+=(nodejs npm)
fi

# One query for all of them (one per package takes half a minute on a busy machine).
declare -A installed=()
while IFS=$'\t' read -r name status; do
    [ "$status" = "installed" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${binary:Package}\t${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
    [ -n "${installed["${p%%:*}"]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "[setup] installing: ${missing[*]}" >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Extra steps of individual areas (npm packages, pinned runtime libraries, ...).
for step in "$here"/setup.d/*.sh; do
    [ -e "$step" ] || continue
    bash "$step" "$top"
done
echo "[setup] ready" >&2
