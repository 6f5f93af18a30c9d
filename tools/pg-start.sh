#!/usr/bin/env bash
# Starts a throw-away PostgreSQL 15 cluster on loopback for the remote-mode tests and
# prints the environment the tests read (eval "$(tools/pg-start.sh)").
set -euo pipefail
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
PORT=${QUORVALIS_TEST_PGPORT:-55432}
DIR=${QUORVALIS_TEST_PGDIR:-/tmp/quorvalis-pg-$PORT}
USER_NAME=vund
PASSWORD=vund-test
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if ! as_pg "$PGBIN/pg_ctl" -D "$DIR" status >/dev/null 2>&1; then
  rm -rf "$DIR"; mkdir -p "$DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres "$DIR"
  as_pg "$PGBIN/initdb" -D "$DIR" -A trust -U postgres --encoding=UTF8 --locale=C.UTF-8 >/dev/null
  cat >>"$DIR/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $PORT
unix_socket_directories = '$DIR'
fsync = off
CONF
  # Password login over TCP, so the tests exercise the real remote login.
  printf 'local all all trust\nhost all postgres 127.0.0.1/32 trust\nhost all all 127.0.0.1/32 scram-sha-256\n' >"$DIR/pg_hba.conf"
  as_pg "$PGBIN/pg_ctl" -D "$DIR" -l "$DIR/log" -w start >/dev/null
  as_pg "$PGBIN/psql" -h "$DIR" -p "$PORT" -U postgres -qc \
    "CREATE ROLE $USER_NAME LOGIN CREATEDB PASSWORD '$PASSWORD'" >/dev/null
  as_pg "$PGBIN/psql" -h "$DIR" -p "$PORT" -U postgres -qc \
    "CREATE DATABASE quorvalis OWNER $USER_NAME" >/dev/null
fi
echo "export QUORVALIS_TEST_PGHOST=127.0.0.1"
echo "export QUORVALIS_TEST_PGPORT=$PORT"
echo "export QUORVALIS_TEST_PGUSER=$USER_NAME"
echo "export QUORVALIS_TEST_PGPASSWORD=$PASSWORD"
echo "export QUORVALIS_TEST_PGDATABASE=quorvalis"
