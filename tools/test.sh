#!/usr/bin/env bash
# Builds everything and runs every test (unit, database on SQLite and PostgreSQL,
# end-to-end with real LDAP clients), then the unit tests again under AddressSanitizer
# and UBSan, and the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
# The tree stays formatted as .clang-format has it, so that formatting a change touches only
# its own lines (CODING.md).
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUND_WERROR=ON >/dev/null
cmake --build build -j"$JOBS"
# A PostgreSQL server that does not start fails the run; its tests must not become
# skips. The assignment on its own line lets a failed start stop the script.
pg_environment=$(tools/pg-start.sh)
eval "$pg_environment"
: "${QUORVALIS_TEST_PGHOST:?tools/pg-start.sh named no PostgreSQL server}"
# Every server and address family that a test names is required here: a test that
# would skip for want of one fails instead.
export QUORVALIS_TEST_REQUIRE_ALL=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure --no-tests=error -j"$JOBS" "$@"
# The second build, with clang, AddressSanitizer and UBSan: every unit test once more
# (the end-to-end tests measure and time the service and stay in the first run), then
# the fuzz targets for about a minute each. VUND_SKIP_FUZZ=1 leaves this build out.
if [ -z "${VUND_SKIP_FUZZ:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVUND_FUZZ=ON -DVUND_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j"$JOBS"
  ctest --test-dir build-fuzz --output-on-failure --no-tests=error -j"$JOBS" -LE 'e2e|fuzz'
  ctest --test-dir build-fuzz --output-on-failure --no-tests=error -L fuzz
fi
