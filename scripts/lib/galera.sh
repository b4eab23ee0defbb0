# A private three-node MariaDB Galera cluster on loopback, for tests and
# benchmarks: nodes in DIR/node1..3, each with its own ports and socket,
# started with --no-defaults. Source this file; functions take the cluster
# directory, and a node number (1-3) where they act on one node.
#
#   galera_start var/galera 3340     # returns once all three nodes are Synced
#   galera_sql var/galera 3 -e 'SELECT 1'
#   galera_kill var/galera 2         # kill -9 of node 2
#   galera_rejoin var/galera 2       # start it again, returns once it is Synced
#   galera_stop var/galera
#
# Ports from a base port B (default 3340), for node N: SQL B+N, group
# communication B+10+N, incremental state transfer (IST) B+20+N, full state
# transfer (SST, rsync) B+30+N. galera_start keeps B in DIR/base-port; the
# other functions read it from there.
#
# Run as root, the nodes run as the mysql user in directories it owns: the
# rsync daemon that receives a full state transfer drops to an unprivileged
# user and could not write a root-owned data directory. A node directory also
# works with the functions of mariadb.sh that take one (mariadb_sql,
# mariadb_migrate).

# shellcheck source=mariadb.sh
. "$(dirname "${BASH_SOURCE[0]}")/mariadb.sh"

galera_nodes=(1 2 3)

galera_provider=/usr/lib/galera/libgalera_smm.so

galera_base_port() {  # dir
  if [ -s "$1/base-port" ]; then cat "$1/base-port"; else echo 3340; fi
}

galera_port() {  # dir node sql|gcomm|ist|sst
  local base offset
  base=$(galera_base_port "$1")
  case $3 in
    sql) offset=0 ;;
    gcomm) offset=10 ;;
    ist) offset=20 ;;
    sst) offset=30 ;;
    *) echo "galera_port: unknown port kind $3" >&2; return 1 ;;
  esac
  echo $((base + offset + $2))
}

galera_node_dir() {  # dir node
  echo "$1/node$2"
}

galera_pid() {  # dir node: the node's mariadbd process id, if it runs
  local pid state
  pid=$(cat "$1/node$2/mysqld.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = mariadbd ] || return 1
  # A killed child of this shell is a zombie until reaped: not running.
  state=$(sed 's/^.*) \(.\).*/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ "$state" != Z ] || return 1
  echo "$pid"
}

galera_running() {  # dir node
  galera_pid "$1" "$2" >/dev/null
}

galera_sql() {  # dir node, then client options; SQL on standard input
  mariadb --no-defaults --socket="$1/node$2/mysqld.sock" -uroot "${@:3}"
}

# Prints "SIZE STATE" (wsrep_cluster_size, wsrep_local_state_comment) of a
# node that answers, e.g. "3 Synced".
galera_node_state() {  # dir node
  local rows size="" state=""
  rows=$(galera_sql "$1" "$2" --connect-timeout=1 -N -e \
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_cluster_size', 'wsrep_local_state_comment')" \
    2>/dev/null) || return 1
  size=$(awk '$1 == "wsrep_cluster_size" { print $2 }' <<<"$rows")
  state=$(awk '$1 == "wsrep_local_state_comment" { print $2 }' <<<"$rows")
  [ -n "$size" ] && [ -n "$state" ] || return 1
  echo "$size $state"
}

# Waits until the node is Synced in a cluster of SIZE nodes (by default 3),
# for at most ARTSHOW_GALERA_WAIT seconds (by default 120).
galera_wait() {  # dir node [size]
  local dir=$1 n=$2 size=${3:-3} limit=${ARTSHOW_GALERA_WAIT:-120} now=""
  local end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    if ! galera_running "$dir" "$n"; then
      echo "galera: node $n stopped; see $dir/node$n/error.log" >&2
      tail -n 20 "$dir/node$n/error.log" >&2 || true
      return 1
    fi
    now=$(galera_node_state "$dir" "$n") || now=""
    [ "$now" = "$size Synced" ] && return 0
    sleep 0.5
  done
  echo "galera: node $n is not Synced in a cluster of $size after ${limit}s" \
    "(it reports: ${now:-no answer}); see $dir/node$n/error.log" >&2
  tail -n 20 "$dir/node$n/error.log" >&2 || true
  return 1
}

galera_as_mysql() {  # whether the nodes run as the mysql user
  [ "$(id -u)" -eq 0 ]
}

# The options of one node. The settings the service needs on Galera: row
# events (the only ones Galera replicates), interleaved auto-increment locks
# (a table lock cannot be held across nodes), InnoDB (the only replicated
# engine), and trust in the creators of stored routines and triggers (with
# wsrep on, creating them without SUPER is refused otherwise).
galera_node_options() {  # dir node
  local dir n=$2 node m peers=""
  dir=$(cd "$1" && pwd)
  node=$dir/node$n
  for m in "${galera_nodes[@]}"; do
    peers=${peers:+$peers,}127.0.0.1:$(galera_port "$dir" "$m" gcomm)
  done
  # A dead node is left out of the cluster 2 s after it stops answering (5 s
  # by default): until then, commits on the others wait.
  local options=(
    --no-defaults --datadir="$node/data" --socket="$node/mysqld.sock"
    --port="$(galera_port "$dir" "$n" sql)" --bind-address=127.0.0.1 --skip-name-resolve
    --pid-file="$node/mysqld.pid" --log-error="$node/error.log" --skip-log-bin
    --max-connections=600 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
    --default-storage-engine=InnoDB --innodb-buffer-pool-size=64M --innodb-log-file-size=64M
    --innodb-flush-log-at-trx-commit=2
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 --log-bin-trust-function-creators=1
    --wsrep-on=ON --wsrep-provider="$galera_provider" --wsrep-cluster-name=artshow
    --wsrep-cluster-address="gcomm://$peers" --wsrep-node-name="node$n"
    --wsrep-node-address="127.0.0.1:$(galera_port "$dir" "$n" gcomm)"
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(galera_port "$dir" "$n" gcomm);ist.recv_addr=127.0.0.1:$(galera_port "$dir" "$n" ist);gcache.size=64M;evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S${ARTSHOW_GALERA_PROVIDER_OPTIONS:+;$ARTSHOW_GALERA_PROVIDER_OPTIONS}"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(galera_port "$dir" "$n" sst)"
  )
  galera_as_mysql && options+=(--user=mysql)
  printf '%s\n' "${options[@]}"
}

# The node's last committed position (UUID:SEQNO) as its storage engine
# records it, for a node that was not shut down cleanly: grastate.dat then
# says seqno -1. Prints nothing when it cannot be told.
galera_recover_position() {  # dir node
  local dir n=$2 node options
  dir=$(cd "$1" && pwd)
  node=$dir/node$n
  mapfile -t options < <(galera_node_options "$dir" "$n")
  rm -f "$node/recover.log"
  mariadbd "${options[@]}" --log-error="$node/recover.log" --wsrep-recover >/dev/null 2>&1 || true
  [ -f "$node/recover.log" ] || return 0
  sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' "$node/recover.log" |
    tail -n 1
}

galera_seqno() {  # dir node: the seqno grastate.dat records (-1 if unknown)
  local seqno
  seqno=$(sed -n 's/^seqno: *\(-\{0,1\}[0-9]*\).*/\1/p' "$1/node$2/data/grastate.dat" 2>/dev/null)
  echo "${seqno:--1}"
}

# Starts node N in the background without waiting; extra options follow
# (--wsrep-new-cluster for the first node of a cluster).
galera_node_start() {  # dir node [more mariadbd options]
  local dir=$1 n=$2 node=$1/node$2 options position
  mkdir -p "$node/data"
  if galera_as_mysql; then
    chown -R mysql:mysql "$node"
  fi
  mapfile -t options < <(galera_node_options "$dir" "$n")
  # A node that was killed restarts from the position its engine recorded,
  # so that it catches up by IST instead of a full copy.
  if [ -f "$node/data/grastate.dat" ] && [ "$(galera_seqno "$dir" "$n")" = -1 ]; then
    position=$(galera_recover_position "$dir" "$n")
    [ -n "$position" ] && options+=(--wsrep-start-position="$position")
  fi
  rm -f "$node/mysqld.pid"
  mariadbd "${options[@]}" "${@:3}" >/dev/null 2>&1 &
  echo $! >"$node/mysqld.pid"
  disown $!
  galera_as_mysql && chown mysql:mysql "$node/mysqld.pid"
  return 0
}

# The node to bootstrap the cluster from: the one marked safe to bootstrap
# (the last one stopped), else the one with the highest position (after a
# crash of all nodes), else node 1 (a new cluster). Marks it safe.
galera_bootstrap_node() {  # dir
  local dir=$1 n best="" best_seqno=-2 seqno position state
  for n in "${galera_nodes[@]}"; do
    state=$dir/node$n/data/grastate.dat
    if grep -q '^safe_to_bootstrap: *1' "$state" 2>/dev/null; then
      echo "$n"
      return 0
    fi
  done
  for n in "${galera_nodes[@]}"; do
    [ -f "$dir/node$n/data/grastate.dat" ] || continue
    seqno=$(galera_seqno "$dir" "$n")
    if [ "$seqno" = -1 ]; then
      position=$(galera_recover_position "$dir" "$n")
      seqno=${position##*:}
      seqno=${seqno:--1}
    fi
    if ((seqno > best_seqno)); then
      best=$n
      best_seqno=$seqno
    fi
  done
  [ -n "$best" ] || { echo 1; return 0; }
  echo "galera: no node was stopped last; bootstrapping from node $best (seqno $best_seqno)" >&2
  sed -i 's/^safe_to_bootstrap: *0/safe_to_bootstrap: 1/' "$dir/node$best/data/grastate.dat"
  echo "$best"
}

galera_port_taken() {  # port: whether something listens on it on loopback
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts the nodes that do not run: bootstraps one when none runs, then lets
# the others join, and waits until all three are Synced in a cluster of 3.
galera_start() {  # dir [base port]
  local dir=$1 base=${2:-} n boot="" kind
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -n "$base" ]; then
    if ! [[ $base =~ ^[0-9]+$ ]] || ((base < 1 || base + 33 > 65535)); then
      echo "galera: bad base port $base" >&2
      return 1
    fi
    echo "$base" >"$dir/base-port"
  elif [ ! -s "$dir/base-port" ]; then
    echo 3340 >"$dir/base-port"
  fi
  if ! command -v mariadbd >/dev/null || [ ! -f "$galera_provider" ] || ! command -v rsync >/dev/null; then
    echo "galera: mariadb-server, galera-4 and rsync are needed (scripts/setup)" >&2
    return 1
  fi
  if galera_as_mysql && ! runuser -u mysql -- test -x "$dir" 2>/dev/null; then
    echo "galera: the mysql user cannot reach $dir (a parent directory closed to it?);" \
      "give another directory" >&2
    return 1
  fi
  for n in "${galera_nodes[@]}"; do
    galera_running "$dir" "$n" && continue
    for kind in sql gcomm ist sst; do
      if galera_port_taken "$(galera_port "$dir" "$n" "$kind")"; then
        echo "galera: port $(galera_port "$dir" "$n" "$kind") (node $n, $kind) is taken;" \
          "choose another base port (ARTSHOW_GALERA_BASE_PORT)" >&2
        return 1
      fi
    done
  done

  for n in "${galera_nodes[@]}"; do
    galera_running "$dir" "$n" && boot=running
  done
  if [ -z "$boot" ]; then
    boot=$(galera_bootstrap_node "$dir")
    if [ ! -d "$dir/node$boot/data/mysql" ]; then
      mkdir -p "$dir/node$boot"
      local user_args=()
      if galera_as_mysql; then
        chown -R mysql:mysql "$dir/node$boot"
        user_args=(--user=mysql)
      fi
      mariadb-install-db --no-defaults --datadir="$dir/node$boot/data" "${user_args[@]}" \
        --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
        --skip-test-db >"$dir/node$boot/install.log" 2>&1 ||
        { cat "$dir/node$boot/install.log" >&2; return 1; }
    fi
    galera_node_start "$dir" "$boot" --wsrep-new-cluster
    galera_wait "$dir" "$boot" 1 || return 1
  fi
  # One joiner at a time: two state transfers at once from one donor have
  # been seen to leave the donor Desynced for good.
  local size=0
  for n in "${galera_nodes[@]}"; do
    galera_running "$dir" "$n" && size=$((size + 1))
  done
  for n in "${galera_nodes[@]}"; do
    galera_running "$dir" "$n" && continue
    galera_node_start "$dir" "$n"
    size=$((size + 1))
    galera_wait "$dir" "$n" "$size" || return 1
  done
  for n in "${galera_nodes[@]}"; do
    galera_wait "$dir" "$n" 3 || return 1
  done
}

# What each node's log says of state transfers and errors, for a start that
# failed.
galera_report() {  # dir
  local dir=$1 n
  for n in "${galera_nodes[@]}"; do
    [ -f "$dir/node$n/error.log" ] || continue
    echo "--- node$n: state transfers and errors" >&2
    grep -E 'WSREP_SST|State transfer|\[ERROR\]|\[Warning\] WSREP|status change' "$dir/node$n/error.log" |
      tail -n 40 >&2 || true
  done
}

# Shuts node N down cleanly (kill -9 after a minute without success).
galera_node_stop() {  # dir node
  local dir=$1 n=$2 pid
  pid=$(galera_pid "$dir" "$n") || return 0
  mariadb-admin --no-defaults --socket="$dir/node$n/mysqld.sock" --connect-timeout=2 shutdown \
    >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 240); do
    galera_running "$dir" "$n" || return 0
    sleep 0.25
  done
  echo "galera: node $n did not stop within a minute; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

# Stops the nodes one after the other, node 3 first: the last one stopped
# (node 1 when all ran) is marked safe to bootstrap the next start from.
galera_stop() {  # dir
  local dir=$1 n
  [ -d "$dir" ] || return 0
  for n in 3 2 1; do
    galera_node_stop "$dir" "$n"
  done
}

galera_kill() {  # dir node: kill -9 of the node's mariadbd
  local dir=$1 n=$2 pid
  pid=$(galera_pid "$dir" "$n") || { echo "galera: node $n does not run" >&2; return 1; }
  kill -KILL "$pid"
  for _ in $(seq 1 100); do
    galera_running "$dir" "$n" || return 0
    sleep 0.05
  done
  echo "galera: node $n (pid $pid) still runs after kill -9" >&2
  return 1
}

# Starts a node that does not run so that it joins the running cluster (by
# IST, or a full state transfer when the cluster's write-set cache no longer
# holds what it missed), and waits until it is Synced.
galera_rejoin() {  # dir node
  local dir=$1 n=$2
  galera_running "$dir" "$n" || galera_node_start "$dir" "$n"
  galera_wait "$dir" "$n" 3
}

galera_status() {  # dir: one line per node
  local dir=$1 n state
  for n in "${galera_nodes[@]}"; do
    if ! galera_running "$dir" "$n"; then
      echo "node$n  127.0.0.1:$(galera_port "$dir" "$n" sql)  stopped"
    elif state=$(galera_node_state "$dir" "$n"); then
      echo "node$n  127.0.0.1:$(galera_port "$dir" "$n" sql)  size ${state% *}  ${state#* }"
    else
      echo "node$n  127.0.0.1:$(galera_port "$dir" "$n" sql)  starting (no answer yet)"
    fi
  done
}

# Creates database $2 with user $3 / password $4 (allowed from 127.0.0.1) on
# the cluster, through a running node; account statements replicate to all.
# With $5 = fresh, an existing database is dropped first. The tables are the
# caller's: load db/schema.sql and the migrations through a node as on one
# server (mariadb_sql / mariadb_migrate on "$(galera_node_dir DIR N)").
galera_prepare_db() {  # dir db user password [fresh]
  local dir=$1 db=$2 user=$3 password=$4 fresh=${5:-} n node=""
  for n in "${galera_nodes[@]}"; do
    galera_running "$dir" "$n" && { node=$n; break; }
  done
  [ -n "$node" ] || { echo "galera: no node runs in $dir" >&2; return 1; }
  database_account_sql "$db" "$user" "$password" "$fresh" | galera_sql "$dir" "$node"
}
