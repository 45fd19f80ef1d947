# Shared by the scripts: installs the Debian packages listed in scripts/deps/*.txt that are missing.
# shellcheck shell=bash

vlm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

vlm_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# vlm_install_deps [list files...]: defaults to every list in scripts/deps.
vlm_install_deps() {
  local lists=("$@")
  [ ${#lists[@]} -gt 0 ] || lists=("$vlm_root"/scripts/deps/*.txt)
  local wanted missing=()
  wanted=$(grep -hv '^\s*#' "${lists[@]}" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  # A name that an installed package provides counts as present (a Node.js build that carries
  # its own npm provides and conflicts with Debian's npm).
  local provided
  provided=$(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
    sed -n 's/^ii *|//p' | tr ',' '\n' | sed 's/([^)]*)//g; s/^ *//; s/ *$//' | sed '/^$/d' | sort -u)
  for pkg in $wanted; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && continue
    grep -qxF "$pkg" <<<"$provided" && continue
    missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  vlm_sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive vlm_sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
