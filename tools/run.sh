#!/usr/bin/env bash
# Builds, creates the sample database (1,000 persons) under ./sample and runs VundSrv in
# the foreground on it: LDAP on port ${LDAP_PORT:-3389}, console on ${CONSOLE_PORT:-2323}.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD/sample
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ ! -f "$ROOT/datenDbi/quorvalis.db" ]; then
  build/tools/vund-sample --root "$ROOT" --persons "${PERSONS:-1000}" \
    --ldap-port "${LDAP_PORT:-3389}" --console-port "${CONSOLE_PORT:-2323}"
fi
export QUORVALIS_REGISTRY_ROOT=$ROOT/registry
export QUORVALIS_CONFIG=$ROOT/vund.conf
if [ ! -x build/service/VundSrv ]; then
  echo "Sample database ready in $ROOT/datenDbi (VundSrv is not built yet)."
  exit 0
fi
echo "VundSrv: LDAP on port ${LDAP_PORT:-3389}, console on port ${CONSOLE_PORT:-2323}; Ctrl-C stops."
exec build/service/VundSrv
