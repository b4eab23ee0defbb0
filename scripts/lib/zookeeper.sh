# Private standalone ZooKeeper servers under ./var, on loopback only, from the
# Debian zookeeper package. Source this file; functions take the instance
# directory and the client port.
#
#   zookeeper_start var/test-zookeeper 2191   # returns once it answers
#   zookeeper_stop var/test-zookeeper
#
# zookeeper_exec runs the server in the foreground instead (for a caller that
# manages the process itself, as the tests that restart ZooKeeper do).

zookeeper_classpath() {
  local jars=/usr/share/java cp="" jar
  for jar in zookeeper zookeeper-jute slf4j-api slf4j-simple; do
    [ -f "$jars/$jar.jar" ] || { echo "zookeeper: $jars/$jar.jar is missing (package zookeeper)" >&2; return 1; }
    cp=${cp:+$cp:}$jars/$jar.jar
  done
  printf '%s\n' "$cp"
}

# Writes $1/zoo.cfg for port $2. A short tick lets clients ask for session
# timeouts down to 200ms; the maximum stays at 60s.
zookeeper_config() {
  local dir=$1 port=$2
  mkdir -p "$dir/data"
  dir=$(cd "$dir" && pwd)
  cat >"$dir/zoo.cfg" <<CFG
tickTime=100
initLimit=10
syncLimit=5
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
minSessionTimeout=200
maxSessionTimeout=60000
4lw.commands.whitelist=srvr,ruok
CFG
}

zookeeper_exec() {
  local dir=$1 port=$2 cp
  cp=$(zookeeper_classpath) || return 1
  zookeeper_config "$dir" "$port"
  exec java -Xmx256m -XX:+UseSerialGC -Dorg.slf4j.simpleLogger.defaultLogLevel=warn \
    -Dzookeeper.jmx.log4j.disable=true -cp "$cp" \
    org.apache.zookeeper.server.ZooKeeperServerMain "$(cd "$dir" && pwd)/zoo.cfg"
}

zookeeper_ping() {  # port
  local reply
  reply=$(timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/'"$1"' && printf srvr >&3 && cat <&3' 2>/dev/null) || return 1
  [[ $reply == *"Mode: standalone"* ]]
}

zookeeper_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/zookeeper.pid" ] && kill -0 "$(cat "$dir/zookeeper.pid")" 2>/dev/null && zookeeper_ping "$port"; then
    return 0
  fi
  (zookeeper_exec "$dir" "$port") >"$dir/zookeeper.log" 2>&1 &
  echo $! >"$dir/zookeeper.pid"
  for _ in $(seq 1 120); do
    zookeeper_ping "$port" && return 0
    kill -0 "$(cat "$dir/zookeeper.pid")" 2>/dev/null || break
    sleep 0.25
  done
  echo "ZooKeeper did not start on 127.0.0.1:$port; see $dir/zookeeper.log" >&2
  tail -n 20 "$dir/zookeeper.log" >&2 || true
  return 1
}

zookeeper_stop() {
  local dir=$1 pid
  [ -f "$dir/zookeeper.pid" ] || return 0
  pid=$(cat "$dir/zookeeper.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.25
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/zookeeper.pid"
}
