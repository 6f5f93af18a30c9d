#!/usr/bin/env bash
# Starts a throw-away PostgreSQL 15 cluster on loopback for the remote-mode tests and
# prints the environment the tests read (eval "$(tools/pg-start.sh)").
#
# Every login, the superuser's too, needs its password (scram-sha-256), also over the
# socket, whose folder (the cluster's own, mode 0700) only the server's user enters.
# The passwords are random and stand only in the password file of mode 0600 that
# PGPASSFILE names: the tests, vund-bench, vund-sample and psql read them from there.
set -euo pipefail
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
PORT=${QUORVALIS_TEST_PGPORT:-55432}
DIR=${QUORVALIS_TEST_PGDIR:-/tmp/quorvalis-pg-$PORT}
DIR=${DIR%/}
PASSFILE=$DIR.pgpass
USER_NAME=vund
if [ "$(id -u)" -eq 0 ]; then SERVER_USER=postgres; else SERVER_USER=$(id -un); fi
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
random_password() { od -An -tx1 -N24 /dev/urandom | tr -d ' \n'; }

# A folder that another user made in /tmp would hand them the cluster.
if [ -e "$DIR" ] && [ "$(stat -c %U "$DIR")" != "$SERVER_USER" ]; then
  echo "pg-start.sh: $DIR belongs to $(stat -c %U "$DIR"), not $SERVER_USER" >&2
  exit 1
fi

# A running cluster is used again only with its password file; without one nobody
# knows its passwords, so it is made anew.
if ! as_pg "$PGBIN/pg_ctl" -D "$DIR" status >/dev/null 2>&1 || [ ! -s "$PASSFILE" ]; then
  as_pg "$PGBIN/pg_ctl" -D "$DIR" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$DIR" "$PASSFILE"
  (umask 077 && mkdir "$DIR")
  [ "$(id -u)" -eq 0 ] && chown postgres "$DIR"
  admin_password=$(random_password)
  user_password=$(random_password)
  # initdb reads the superuser's password from a file the server's user can read;
  # it goes as soon as initdb is done.
  pwfile=$(mktemp)
  trap 'rm -f "$pwfile"' EXIT
  printf '%s\n' "$admin_password" >"$pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres "$pwfile"
  as_pg "$PGBIN/initdb" -D "$DIR" -A scram-sha-256 -U postgres --pwfile="$pwfile" \
    --encoding=UTF8 --locale=C.UTF-8 >/dev/null
  rm -f "$pwfile"
  cat >>"$DIR/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $PORT
unix_socket_directories = '$DIR'
unix_socket_permissions = 0700
password_encryption = scram-sha-256
fsync = off
CONF
  printf 'local all all scram-sha-256\nhost all all 127.0.0.1/32 scram-sha-256\n' >"$DIR/pg_hba.conf"
  (umask 077 && set -o noclobber && printf '127.0.0.1:%s:*:%s:%s\n127.0.0.1:%s:*:postgres:%s\n' \
    "$PORT" "$USER_NAME" "$user_password" "$PORT" "$admin_password" >"$PASSFILE")
  as_pg "$PGBIN/pg_ctl" -D "$DIR" -l "$DIR/log" -w start >/dev/null
  # The statements go on standard input and the password in psql's environment, so
  # neither stands on a command line.
  PGPASSWORD=$admin_password as_pg "$PGBIN/psql" -h "$DIR" -p "$PORT" -U postgres -d postgres \
    -q -v ON_ERROR_STOP=1 >/dev/null <<SQL
CREATE ROLE $USER_NAME LOGIN CREATEDB PASSWORD '$user_password';
CREATE DATABASE quorvalis OWNER $USER_NAME;
SQL
fi
echo "export QUORVALIS_TEST_PGHOST=127.0.0.1"
echo "export QUORVALIS_TEST_PGPORT=$PORT"
echo "export QUORVALIS_TEST_PGUSER=$USER_NAME"
echo "export QUORVALIS_TEST_PGDATABASE=quorvalis"
echo "export PGPASSFILE=$(printf '%q' "$PASSFILE")"
