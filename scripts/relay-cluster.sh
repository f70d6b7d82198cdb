#!/usr/bin/env bash
# Runs several relay nodes on this machine, to try them: a throwaway
# PostgreSQL cluster, N qelvo-relay nodes that share it and HAProxy in front
# of them, all on loopback. Stays in the foreground; Ctrl-C or SIGTERM stops
# HAProxy, then the nodes, then PostgreSQL.
#
#   scripts/relay-cluster.sh [--nodes N] [--base-port P] [--listen HOST:PORT]
#                            [--dir DIR] [-- RELAY OPTIONS...]
#   scripts/relay-cluster.sh --stop [--dir DIR]
#
# --nodes N           relay nodes (default 2)
# --base-port P       nodes listen on 127.0.0.1:P+1 .. P+N (default 9100;
#                     0: each node takes a free port)
# --listen HOST:PORT  where HAProxy listens, the one URL for clients
#                     (default 127.0.0.1:9100)
# --dir DIR           state directory: the database, every log, HAProxy's
#                     configuration (default build/relay-cluster)
# --stop              stop what an earlier run left running in DIR
# Options after `--` go to every node (`-- --no-push`, say).
#
# The database is made anew on every start. PostgreSQL listens on a Unix
# socket in DIR only (no TCP, so it never meets a PostgreSQL of your own) and
# trusts whoever can reach that socket. It refuses to run as root: as root
# it runs as the `postgres` user, which then owns DIR/pg.
#
# To watch the nodes lose the database and connect again, stop and start it
# by hand while the cluster runs (as root, after `runuser -u postgres --`):
#   /usr/lib/postgresql/15/bin/pg_ctl stop -D DIR/pg/data -m fast
#   /usr/lib/postgresql/15/bin/pg_ctl start -D DIR/pg/data -l DIR/pg/server.log
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
relay="$root/build/release/relay/qelvo-relay"

nodes=2
base_port=9100
listen=127.0.0.1:9100
dir="$root/build/relay-cluster"
stop_only=0
relay_args=()

usage() {  # usage STATUS: the head of this file, on standard output for --help
  local text
  text=$(sed -n '/^#   scripts/,/^# Options after/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//')
  if (($1 == 0)); then echo "$text"; else echo "$text" >&2; fi
  exit "$1"
}

die() {
  echo "relay-cluster: $*" >&2
  exit 1
}

bad_usage() {
  echo "relay-cluster: $*" >&2
  exit 2
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --nodes | --base-port | --listen | --dir) [[ $# -ge 2 ]] || bad_usage "$1 takes a value" ;;
  esac
  case $1 in
    --nodes) nodes=$2; shift 2 ;;
    --base-port) base_port=$2; shift 2 ;;
    --listen) listen=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --stop) stop_only=1; shift ;;
    --) shift; relay_args=("$@"); break ;;
    -h | --help) usage 0 ;;
    *) bad_usage "unknown option $1 (--help lists them)" ;;
  esac
done
if ! [[ $nodes =~ ^[0-9]+$ ]] || ((nodes < 1 || nodes > 32)); then
  bad_usage "--nodes takes 1 to 32"
fi
if ! [[ $base_port =~ ^[0-9]+$ ]] || ((base_port != 0 && base_port + nodes > 65535)); then
  bad_usage "--base-port takes a port that leaves room for $nodes nodes (or 0)"
fi
[[ $listen =~ ^(.+):([0-9]+)$ ]] || bad_usage "--listen takes HOST:PORT"
listen_host=${BASH_REMATCH[1]}
listen_port=${BASH_REMATCH[2]}

if ((stop_only)) && [[ ! -d $dir ]]; then
  echo "relay-cluster: no $dir, so nothing of it runs"
  exit 0
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pgdir=$dir/pg
pgdata=$pgdir/data
pgport=5432
marker=$dir/.qelvo-relay-cluster
# Only a directory this script made is written to.
if [[ ! -f $marker && -n $(ls -A "$dir") ]]; then
  die "$dir holds files this script did not make; give another --dir"
fi
touch "$marker"
# Unix socket paths are short (108 bytes with the terminating zero).
((${#pgdir} + 18 <= 107)) || die "$dir is too long a path for PostgreSQL's socket; give a shorter --dir"

# Settings meant for another PostgreSQL must not reach this one, nor the nodes.
while read -r var; do unset "$var"; done < <(compgen -e | grep '^PG' || true)
pgbin=$(pg_config --bindir 2>/dev/null || true)
[[ -x $pgbin/initdb ]] || pgbin=/usr/lib/postgresql/15/bin

if [[ $(id -u) == 0 ]]; then
  as_pg() { runuser -u postgres -- "$@"; }
else
  as_pg() { "$@"; }
fi

# The pid in file $1 while that process lives and its command line holds $2;
# a pid may have been reused since the file was written, and a process that
# has exited but was not yet reaped has an empty command line.
live_pid() {
  local pid
  [[ -f $1 ]] || return 1
  pid=$(<"$1")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") == *"$2"* ]] || return 1
  echo "$pid"
}

# Whether our own child $1 still runs. The children are disowned, so bash
# reaps them as they end without printing a notice, but for a moment one may
# be a zombie.
child_running() {
  [[ -e /proc/$1 && $(ps -o stat= -p "$1" 2>/dev/null) != Z* ]]
}

# Stops the processes of the pid files given after $1 and $2: SIGTERM to
# each process whose command line holds $1, SIGKILL to those still there $2
# seconds later.
stop_processes() {
  local needle=$1 grace=$2 file pid i left
  shift 2
  for file in "$@"; do
    if pid=$(live_pid "$file" "$needle"); then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  for ((i = 0; i < grace * 10; i++)); do
    left=0
    for file in "$@"; do live_pid "$file" "$needle" >/dev/null && left=1; done
    ((left)) || break
    sleep 0.1
  done
  for file in "$@"; do
    if pid=$(live_pid "$file" "$needle"); then
      echo "relay-cluster: $(basename "$file" .pid) did not stop within ${grace}s; killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$@"
}

postmaster_alive() {
  [[ -f $pgdata/postmaster.pid ]] && as_pg "$pgbin/pg_ctl" status -D "$pgdata" >/dev/null 2>&1
}

stop_postgres() {
  if postmaster_alive; then
    # Fast: sessions are ended and what was committed is on disk already.
    as_pg "$pgbin/pg_ctl" stop -D "$pgdata" -m fast -w -t 30 -s ||
      as_pg "$pgbin/pg_ctl" stop -D "$pgdata" -m immediate -w -t 30 -s || true
  fi
  # A postmaster that was killed leaves its small System V segment behind,
  # named on the seventh line of its lock file; drop it once nothing uses it.
  if [[ -f $pgdata/postmaster.pid ]] && ! postmaster_alive; then
    local key id
    read -r key id < <(sed -n 7p "$pgdata/postmaster.pid") || true
    if [[ ${key:-} =~ ^[0-9]+$ && ${id:-} =~ ^[0-9]+$ ]] &&
      ipcs -m | awk -v k="$(printf '0x%08x' "$key")" -v i="$id" \
        '$1 == k && $2 == i && $6 == 0 {f = 1} END {exit !f}'; then
      ipcrm -m "$id" 2>/dev/null || true
    fi
    rm -f "$pgdata/postmaster.pid"
  fi
}

# HAProxy first, so no new client reaches a node that is going; then the
# nodes, which finish their requests in progress; PostgreSQL last, so their
# last writes still commit.
stop_all() {
  stop_processes "$dir/haproxy.cfg" 10 "$dir/haproxy.pid"
  local files=("$dir"/node*.pid)
  [[ -e ${files[0]} ]] && stop_processes "$pgdir" 20 "${files[@]}"
  stop_postgres
}

# What a run that was killed, or is still going, left in this directory.
stop_leftovers() {
  local pid i
  if [[ -n $(compgen -G "$dir/*.pid") ]] || postmaster_alive; then
    echo "relay-cluster: stopping what an earlier run left in $dir" >&2
  fi
  if pid=$(live_pid "$dir/cluster.pid" relay-cluster.sh) && ((pid != $$)); then
    echo "relay-cluster: stopping the run still going in $dir (pid $pid)" >&2
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 600; i++)); do
      live_pid "$dir/cluster.pid" relay-cluster.sh >/dev/null || break
      sleep 0.1
    done
  fi
  stop_all
  rm -f "$dir/cluster.pid"
}

if ((stop_only)); then
  stop_leftovers
  echo "relay-cluster: nothing of $dir runs now"
  exit 0
fi

build_relay() {
  bash "$root/scripts/install-deps.sh" >&2
  local log="$root/build/relay-build.log"
  if ! { (cd "$root" && cmake --preset release) && cmake --build "$root/build/release" --target qelvo-relay; } >"$log" 2>&1; then
    cat "$log" >&2
    die "build failed (log: $log)"
  fi
  command -v haproxy >/dev/null || die "haproxy is not installed"
  [[ -x $pgbin/initdb ]] || die "no initdb in $pgbin"
}

start_postgres() {
  rm -rf "$pgdir"
  mkdir -m 700 "$pgdir"
  if [[ $(id -u) == 0 ]]; then
    id postgres >/dev/null 2>&1 || die "as root, PostgreSQL needs the 'postgres' user"
    chown postgres: "$pgdir"
    as_pg test -w "$pgdir" -a -x "$pgdir" ||
      die "the postgres user cannot reach $pgdir (a parent directory is closed to it); give another --dir"
  fi
  if ! as_pg "$pgbin/initdb" -D "$pgdata" -U postgres -A trust -E UTF8 --locale=C \
    --no-sync --no-instructions >"$pgdir/initdb.log" 2>&1; then
    cat "$pgdir/initdb.log" >&2
    die "initdb failed"
  fi
  # Only the socket, and only for local users; durable commits as in
  # production, since that is what the nodes' replies promise.
  as_pg tee "$pgdata/pg_hba.conf" >/dev/null <<<'local all all trust'
  as_pg tee -a "$pgdata/postgresql.conf" >/dev/null <<EOF

# relay-cluster.sh
listen_addresses = ''
unix_socket_directories = '${pgdir//\'/\'\'}'
port = $pgport
fsync = on
synchronous_commit = on
max_connections = $((20 * nodes + 20))
log_line_prefix = '%m [%p] '
EOF
  if ! as_pg "$pgbin/pg_ctl" start -D "$pgdata" -l "$pgdir/server.log" -w -t 60 -s >/dev/null; then
    tail -n 30 "$pgdir/server.log" >&2 || true
    die "PostgreSQL did not start (log: $pgdir/server.log)"
  fi
  # The relay's own role owns its database, so it has the CREATE privilege
  # the store needs and nothing more.
  as_pg "$pgbin/createuser" -h "$pgdir" -p "$pgport" -U postgres qelvo
  as_pg "$pgbin/createdb" -h "$pgdir" -p "$pgport" -U postgres -O qelvo qelvo
}

node_ports=()
node_pids=()

# Nodes start together, as after a deployment: the first to reach the
# database makes the schema while the others wait their turn.
start_nodes() {
  local uri="postgresql:///qelvo?host=$pgdir&port=$pgport&user=qelvo"
  local args=(--db "$uri")
  # Behind HAProxy every client comes from the proxy's address, so the
  # per-source limits would count all clients as one; lifted unless given.
  if [[ " ${relay_args[*]} " != *" --max-connections-per-source"* ]]; then
    args+=(--max-connections-per-source 1024)
  fi
  if [[ " ${relay_args[*]} " != *" --source-rate"* ]]; then args+=(--source-rate 0); fi
  args+=("${relay_args[@]}")
  local i port
  for ((i = 1; i <= nodes; i++)); do
    port=$((base_port == 0 ? 0 : base_port + i))
    setsid "$relay" --listen "127.0.0.1:$port" "${args[@]}" >"$dir/node$i.log" 2>&1 &
    node_pids[i]=$!
    disown "${node_pids[i]}"
    echo "${node_pids[i]}" >"$dir/node$i.pid"
  done
  local waited
  for ((i = 1; i <= nodes; i++)); do
    port=
    for ((waited = 0; waited < 300; waited++)); do
      port=$(sed -n 's/.*event=listening .*port=\([0-9]*\).*/\1/p' "$dir/node$i.log" | head -n 1)
      [[ -n $port ]] && break
      child_running "${node_pids[i]}" || break
      sleep 0.1
    done
    if [[ -z $port ]]; then
      tail -n 20 "$dir/node$i.log" >&2
      die "node $i did not start (log: $dir/node$i.log)"
    fi
    node_ports[i]=$port
  done
}

listening() {
  ss -Hltn "sport = :$1" | grep -q .
}

haproxy_pid=
start_haproxy() {
  local cfg=$dir/haproxy.cfg i
  {
    cat <<EOF
# Written by scripts/relay-cluster.sh; remade on every start.
global
  maxconn 8192
  log stderr format iso local0 info

defaults
  mode tcp
  log global
  option tcplog
  option redispatch
  retries 2
  timeout connect 5s
  # Subscribed clients keep their connection for as long as a chat is open
  # and ping every 20 s; the relay itself ends silent ones (--idle-timeout).
  timeout client 10m
  timeout server 10m
  timeout tunnel 1h
  timeout client-fin 30s
  timeout server-fin 30s

frontend relay
  bind $listen_host:$listen_port
  default_backend nodes

backend nodes
  # Connections last, so the node with fewest open ones takes the next.
  balance leastconn
  # Healthy means the node completes a WebSocket handshake, not merely
  # that something accepts on its port.
  option httpchk
  http-check send meth GET uri / ver HTTP/1.1 hdr Host relay hdr Upgrade websocket hdr Connection Upgrade hdr Sec-WebSocket-Key dGhlIHNhbXBsZSBub25jZQ== hdr Sec-WebSocket-Version 13
  http-check expect status 101
  default-server check inter 5s fall 2 rise 2
EOF
    for ((i = 1; i <= nodes; i++)); do
      echo "  server node$i 127.0.0.1:${node_ports[i]}"
    done
  } >"$cfg"
  haproxy -c -q -f "$cfg" || die "HAProxy refuses $cfg"
  # HAProxy shares a port with any listener that allows it: ask first.
  ! listening "$listen_port" || die "something listens on port $listen_port already; give another --listen"
  setsid haproxy -db -q -f "$cfg" >"$dir/haproxy.log" 2>&1 &
  haproxy_pid=$!
  disown "$haproxy_pid"
  echo "$haproxy_pid" >"$dir/haproxy.pid"
  for ((i = 0; i < 100; i++)); do
    listening "$listen_port" && return 0
    child_running "$haproxy_pid" || break
    sleep 0.1
  done
  tail -n 20 "$dir/haproxy.log" >&2
  die "HAProxy did not start (log: $dir/haproxy.log)"
}

report() {
  local i rel=${dir#"$PWD"/}
  echo "relay cluster: ws://$listen"
  echo "  ws://$listen  HAProxy, leastconn over $nodes node(s) (log: $rel/haproxy.log)"
  for ((i = 1; i <= nodes; i++)); do
    echo "  ws://127.0.0.1:${node_ports[i]}  node $i (log: $rel/node$i.log)"
  done
  echo "  PostgreSQL: postgresql:///qelvo?host=$pgdir&port=$pgport&user=qelvo (log: $rel/pg/server.log)"
  echo "Ctrl-C stops them all."
}

# Watches the parts. A node that ends is reported and the others go on
# (clients reach them through HAProxy). The database may be stopped and
# started again by hand (see the top of this file) to watch the nodes lose it
# and connect again. Without HAProxy there is no cluster left: all stops.
supervise() {
  local i gone=() pg_up=1
  while :; do
    sleep 1 &
    wait $! || true
    for ((i = 1; i <= nodes; i++)); do
      [[ -n ${gone[i]:-} ]] && continue
      if ! child_running "${node_pids[i]}"; then
        gone[i]=1
        echo "relay-cluster: node $i (ws://127.0.0.1:${node_ports[i]}) ended" >&2
      fi
    done
    if ! child_running "$haproxy_pid"; then
      tail -n 5 "$dir/haproxy.log" >&2
      echo "relay-cluster: HAProxy ended; stopping" >&2
      return 1
    fi
    if postmaster_alive; then
      ((pg_up)) || echo "relay-cluster: PostgreSQL runs again" >&2
      pg_up=1
    else
      ((!pg_up)) || echo "relay-cluster: PostgreSQL is not running" >&2
      pg_up=0
    fi
  done
}

on_exit() {
  # A second Ctrl-C must not cut the stopping short.
  trap '' INT TERM HUP
  trap - EXIT
  stop_all
  rm -f "$dir/cluster.pid"
}

build_relay
stop_leftovers
rm -f "$dir"/node*.log "$dir/haproxy.log" "$dir/haproxy.cfg"
echo $$ >"$dir/cluster.pid"
trap on_exit EXIT
trap 'echo "relay-cluster: stopping" >&2; exit 0' INT TERM HUP
start_postgres
start_nodes
start_haproxy
report
supervise
