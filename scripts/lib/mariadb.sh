# Private MariaDB instances under ./var: loopback only, own port and socket.
# Source this file; functions take the instance directory and port.

mariadb_start() {  # dir port [more mariadbd options]
  local dir=$1 port=$2 extra=("${@:3}")
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local user_args=()
  [ "$(id -u)" -eq 0 ] && user_args=(--user=root)
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" "${user_args[@]}" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
      --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  fi
  if mariadb_ping "$dir"; then return 0; fi
  mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="$port" \
    --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/mysqld.pid" "${user_args[@]}" \
    --log-error="$dir/error.log" --skip-log-bin --max-connections=600 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=512M --innodb-flush-log-at-trx-commit=2 "${extra[@]}" >/dev/null 2>&1 &
  for _ in $(seq 1 120); do
    mariadb_ping "$dir" && return 0
    sleep 0.25
  done
  echo "MariaDB did not start; see $dir/error.log" >&2
  tail -n 20 "$dir/error.log" >&2 || true
  return 1
}

mariadb_ping() {
  mariadb-admin --no-defaults --socket="$1/mysqld.sock" --connect-timeout=1 ping >/dev/null 2>&1
}

mariadb_sql() {  # dir, then SQL on standard input
  mariadb --no-defaults --socket="$1/mysqld.sock" -uroot "${@:2}"
}

mariadb_stop() {
  local dir=$1
  [ -f "$dir/mysqld.pid" ] || return 0
  mariadb-admin --no-defaults --socket="$dir/mysqld.sock" shutdown >/dev/null 2>&1 || true
}

# Creates database $3 with user $4 / password $5 (allowed from 127.0.0.1),
# loads the tables ($2, db/schema.sql) and applies the migrations it lacks.
# With $6 = fresh, an existing database is dropped first.
mariadb_prepare_db() {
  local dir=$1 schema=$2 db=$3 user=$4 password=$5 fresh=${6:-}
  password=${password//\\/\\\\}
  password=${password//\'/\\\'}
  {
    [ "$fresh" = fresh ] && echo "DROP DATABASE IF EXISTS \`$db\`;"
    echo "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
    echo "CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$password';"
    echo "ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';"
    echo "GRANT ALL ON \`$db\`.* TO '$user'@'127.0.0.1';"
  } | mariadb_sql "$dir"
  mariadb_sql "$dir" "$db" <"$schema"
  mariadb_migrate "$dir" "$db"
}

# Applies to database $2 each of db/migrations/NNN_*.sql, in order, whose
# summary version (the one its last "INSERT INTO summary_version" writes, else
# its number) is newer than the version the database records
# (summary_version; none yet reads as 0). A migration may be run again: one
# that changes its summaries writes a higher version.
mariadb_migrate() {
  local dir=$1 db=$2 file number version
  for file in db/migrations/[0-9][0-9][0-9]_*.sql; do
    number=$(sed -n 's/^INSERT INTO summary_version (id, version) VALUES (1, \([0-9]*\)).*/\1/p' "$file" | tail -n 1)
    if [ -z "$number" ]; then
      number=${file##*/}
      number=$((10#${number%%_*}))
    fi
    version=$(mariadb_sql "$dir" "$db" -N -e "SELECT IFNULL(MAX(version), 0) FROM summary_version" 2>/dev/null ||
      echo 0)
    ((version >= number)) && continue
    mariadb_sql "$dir" "$db" --default-character-set=utf8mb4 <"$file" >/dev/null
  done
}

random_password() {
  head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24
}
