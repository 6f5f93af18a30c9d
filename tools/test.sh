#!/usr/bin/env bash
# Builds everything and runs every test (unit, database on SQLite and PostgreSQL,
# end-to-end with real LDAP clients, fuzz targets for a bounded time).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUND_WERROR=ON >/dev/null
cmake --build build -j"$JOBS"
eval "$(tools/pg-start.sh)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j"$JOBS" "$@"
# Fuzz targets: clang, AddressSanitizer and UBSan, about a minute each.
if [ -z "${VUND_SKIP_FUZZ:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVUND_FUZZ=ON -DVUND_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j"$JOBS" --target fuzz_all
  ctest --test-dir build-fuzz --output-on-failure -L fuzz
fi
