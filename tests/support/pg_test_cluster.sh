#!/usr/bin/env bash
# Throwaway PostgreSQL clusters for tests: the ctest fixture that a whole test
# run shares, and the private clusters that PgCluster (pg_cluster.cpp) starts.
#
#   pg_test_cluster.sh start DIR [PORT]  remove any leftover cluster in DIR, make a new one, start it
#   pg_test_cluster.sh stop DIR          stop it at once (immediate) and remove it
#   pg_test_cluster.sh up DIR            start the existing cluster again
#   pg_test_cluster.sh down DIR          stop it cleanly (fast), keeping its data
#   pg_test_cluster.sh watch DIR         wait for end of input, then stop and remove it
#
# DIR/cluster tells clients where the server is: `home=` (the cluster's own
# directory, normally DIR), `host=` (the socket directory) and `port=`. The
# server listens on a Unix socket in its own directory only; the port merely
# names the socket file. PostgreSQL refuses to run as root, so as root the
# server runs as the `postgres` user and owns its directory.
#
# `watch` is how a test process that dies without cleaning up (a signal, a
# ctest timeout) still takes its cluster with it: the process holds the write
# end of our standard input, and the kernel closes it whatever way it ends.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|up|down|watch DIR [PORT]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
cmd=$1
dir=$2
if [ -z "$dir" ] || [ "$dir" = / ]; then usage; fi

# Settings of whoever runs the tests must not reach our servers.
while read -r var; do unset "$var"; done < <(compgen -e | grep '^PG' || true)

bin=${QELVO_PG_BIN:-$(pg_config --bindir 2>/dev/null || echo /usr/lib/postgresql/15/bin)}

if [ "$(id -u)" = 0 ]; then
  id postgres >/dev/null 2>&1 || {
    echo "running as root, PostgreSQL needs the 'postgres' user, which does not exist" >&2
    exit 1
  }
  as_pg() { runuser -u postgres -- "$@"; }
else
  as_pg() { "$@"; }
fi

field() {  # field NAME: a value from DIR/cluster
  sed -n "s/^$1=//p" "$dir/cluster" 2>/dev/null | head -n 1
}

home_of() {
  local home
  home=$(field home)
  echo "${home:-$dir}"
}

# The pid of the live postmaster of data directory $1. A postmaster works in
# its data directory, which also tells a pid that was reused since.
postmaster_of() {
  local data=$1 pid
  [ -f "$data/postmaster.pid" ] || return 1
  pid=$(head -n 1 "$data/postmaster.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(readlink -f "$data")" ] || return 1
  echo "$pid"
}

log_tail() {
  local log=$1/server.log
  if [ -s "$log" ]; then
    echo "--- the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
}

teardown() {
  local home data pid shm
  local -a kids
  home=$(home_of)
  data=$home/data
  if pid=$(postmaster_of "$data"); then
    # A paused cluster has to run again to hear the stop.
    mapfile -t kids < <(pgrep -P "$pid" || true)
    kill -CONT "$pid" "${kids[@]}" 2>/dev/null || true
    kill -QUIT "$pid" 2>/dev/null || true  # what pg_ctl stop -m immediate sends
    for _ in $(seq 500); do
      postmaster_of "$data" >/dev/null || break
      sleep 0.02
    done
    if pid=$(postmaster_of "$data"); then
      mapfile -t kids < <(pgrep -P "$pid" || true)
      kill -KILL "$pid" "${kids[@]}" 2>/dev/null || true
      sleep 0.2
    fi
  fi
  # A postmaster that was killed leaves its (small) System V segment behind,
  # named on the seventh line of its lock file; remove it once nothing uses it.
  if [ -f "$data/postmaster.pid" ] && ! postmaster_of "$data" >/dev/null; then
    read -r key id < <(sed -n 7p "$data/postmaster.pid") || true
    if [[ ${key:-} =~ ^[0-9]+$ && ${id:-} =~ ^[0-9]+$ ]]; then
      shm=$(printf '0x%08x' "$key")
      if ipcs -m 2>/dev/null | awk -v k="$shm" -v i="$id" '$1 == k && $2 == i && $6 == 0 {f = 1} END {exit !f}'; then
        ipcrm -m "$id" 2>/dev/null || true
      fi
    fi
  fi
  # Remove only what is ours: a directory we marked, or an empty one.
  if [ -f "$home/.qelvo-pg" ]; then rm -rf "$home"; fi
  if [ -d "$dir" ]; then
    if [ -f "$dir/cluster" ] || [ -f "$dir/.qelvo-pg" ] || [ -z "$(ls -A "$dir")" ]; then
      rm -rf "$dir"
    else
      echo "$dir holds something other than a test cluster; left as it is" >&2
      return 1
    fi
  fi
}

up() {
  local home
  home=$(home_of)
  [ -f "$home/data/PG_VERSION" ] || {
    echo "no cluster in $dir" >&2
    exit 1
  }
  if ! as_pg "$bin/pg_ctl" start -D "$home/data" -l "$home/server.log" -w -t 60 -s >/dev/null; then
    echo "PostgreSQL did not start in $home" >&2
    log_tail "$home"
    exit 1
  fi
}

case $cmd in
  start)
    teardown
    port=${3:-$((1024 + ($$ * 64 + 63) % 64511))}
    mkdir -p "$dir"
    chmod 700 "$dir"
    home=$dir
    # The socket's path must fit in sun_path (108 bytes), and as root the
    # postgres user must be able to reach the directory: else the cluster
    # lives in a directory of its own under /tmp, which DIR/cluster names.
    if [ ${#dir} -gt 80 ]; then home=; fi
    if [ "$(id -u)" = 0 ]; then
      chown postgres: "$dir"
      if ! runuser -u postgres -- test -w "$dir" -a -x "$dir"; then home=; fi
    fi
    if [ -z "$home" ]; then
      home=$(mktemp -d /tmp/qelvo-pg-XXXXXX)
      [ "$(id -u)" = 0 ] && chown postgres: "$home"
    fi
    touch "$home/.qelvo-pg" "$dir/.qelvo-pg"
    printf 'home=%s\nhost=%s\nport=%s\n' "$home" "$home" "$port" >"$dir/cluster.new"
    mv "$dir/cluster.new" "$dir/cluster"
    if ! as_pg "$bin/initdb" -D "$home/data" -U qelvo -A trust -E UTF8 --locale=C --no-sync \
      --no-instructions >"$home/initdb.log" 2>&1; then
      echo "initdb failed in $home:" >&2
      cat "$home/initdb.log" >&2
      exit 1
    fi
    quoted=${home//\'/\'\'}
    # Appended, so these win over initdb's defaults. Durability stays as in
    # production (tests of crashes depend on it); only initdb skipped its syncs.
    cat >>"$home/data/postgresql.conf" <<EOF

# Test cluster: a private socket only, durable commits, small sizes.
listen_addresses = ''
unix_socket_directories = '$quoted'
port = $port
fsync = on
synchronous_commit = on
full_page_writes = on
max_connections = 200
shared_buffers = 32MB
log_line_prefix = '%m [%p] '
EOF
    up
    ;;
  stop) teardown ;;
  up) up ;;
  down)
    home=$(home_of)
    as_pg "$bin/pg_ctl" stop -D "$home/data" -m fast -w -t 60 -s
    ;;
  watch)
    cat >/dev/null || true
    teardown
    ;;
  *) usage ;;
esac
