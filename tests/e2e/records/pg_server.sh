#!/usr/bin/env bash
# A private PostgreSQL 15 server for the line-record tests: a fresh cluster in
# a temporary folder, reached through a Unix socket in that folder only
# (listen_addresses is empty: no network). As root the server runs as the
# unprivileged user "nobody" (initdb refuses root).
#
#   pg_server.sh start INFO [WATCH_PID|parent]  start; INFO gets the connection string
#   pg_server.sh pause INFO                     stop the server, keep its data
#   pg_server.sh resume INFO                    start it again
#   pg_server.sh stop INFO                      stop it and remove its folder and INFO
#
# With WATCH_PID ("parent": the calling process, e.g. ctest) a watcher stops
# and removes the server once that process is gone, so a killed test run
# leaves no server behind.
set -euo pipefail
BIN=/usr/lib/postgresql/15/bin
cmd=${1:?start, pause, resume or stop}
info=${2:?the information file}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@")
  else
    (cd / && "$@")
  fi
}

folder_of() { sed -n 's/^host=\([^ ]*\) .*/\1/p' "$info" 2>/dev/null; }

case "$cmd" in
  start)
    [ -f "$info" ] && "$0" stop "$info"
    [ -x "$BIN/initdb" ] || { echo "PostgreSQL 15 is not installed (Debian package postgresql-15)" >&2; exit 1; }
    dir=$(mktemp -d /tmp/quorben-pg.XXXXXX)
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir"
    if ! as_owner "$BIN/initdb" -D "$dir/data" -U quorben -A trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2; rm -rf "$dir"; exit 1
    fi
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir'
port = 5432
max_connections = 100
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 32MB
CONF
    if ! as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null 2>&1; then
      cat "$dir/server.log" >&2; rm -rf "$dir"; exit 1
    fi
    echo "host=$dir port=5432 user=quorben dbname=postgres" >"$info"
    watch=${3:-}
    [ "$watch" = parent ] && watch=$PPID
    if [ -n "$watch" ]; then
      setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -f "$3" ]; do sleep 1; done; "$2" stop "$3"' \
        watcher "$watch" "$(readlink -f "$0")" "$info" </dev/null >/dev/null 2>&1 &
    fi
    ;;
  pause)
    dir=$(folder_of); [ -n "$dir" ] || exit 1
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    ;;
  resume)
    dir=$(folder_of); [ -n "$dir" ] || exit 1
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
    ;;
  stop)
    dir=$(folder_of)
    rm -f "$info"
    if [ -n "$dir" ] && [ -d "$dir/data" ]; then
      as_owner "$BIN/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
    fi
    case "$dir" in /tmp/quorben-pg.*) rm -rf "$dir" ;; esac
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
