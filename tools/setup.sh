#!/usr/bin/env bash
# Installs everything the build, the tests and the sample service need (Debian 12).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  build-essential cmake pkg-config git clang clang-format libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools
  libqt6sql6-sqlite libqt6sql6-psql libgl1-mesa-dev
  libsqlite3-dev sqlite3 libpq-dev libssl-dev openssl libtelnet-dev
  postgresql-15 postgresql-client-15
  ldap-utils python3 python3-ldap3 python3-pyasn1
  netcat-openbsd socat procps xvfb xauth tzdata openbox x11-utils xdotool wmctrl x11-apps netpbm
  qt6-translations-l10n fonts-dejavu-core
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
