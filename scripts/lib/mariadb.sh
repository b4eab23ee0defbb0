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
  echo "$port" >"$dir/port"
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
# loads the bare tables ($2, db/schema.sql) and migrates it with $6
# (artshow-admin), the road an operator's existing database takes too.
# With $7 = fresh, an existing database is dropped first.
mariadb_prepare_db() {
  local dir=$1 schema=$2 db=$3 user=$4 password=$5 admin=$6 fresh=${7:-}
  database_account_sql "$db" "$user" "$password" "$fresh" | mariadb_sql "$dir"
  mariadb_sql "$dir" "$db" <"$schema"
  mariadb_migrate "$dir" "$db" "$user" "$password" "$admin"
}

# Prints the statements that make database $1 and its user $2 / password $3
# (allowed from 127.0.0.1); with $4 = fresh, they drop the database first.
database_account_sql() {
  local db=$1 user=$2 password=$3 fresh=${4:-}
  password=${password//\\/\\\\}
  password=${password//\'/\\\'}
  [ "$fresh" = fresh ] && echo "DROP DATABASE IF EXISTS \`$db\`;"
  echo "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
  echo "CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$password';"
  echo "ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';"
  echo "GRANT ALL ON \`$db\`.* TO '$user'@'127.0.0.1';"
}

# Runs `artshow-admin migrate` ($5) on database $2 of the instance in $1 as
# user $3 / password $4, from a settings directory of its own.
mariadb_migrate() {
  local dir=$1 db=$2 user=$3 password=$4 admin=$5
  local conf_dir
  conf_dir=$(cd "$dir" && pwd)/admin/$db
  mkdir -p "$conf_dir/conf"
  (
    umask 077
    printf '[mysql]\nDbHost = 127.0.0.1\nDbPort = %s\nDbUser = %s\nDbPassWord = %s\nDbName = %s\n' \
      "$(cat "$dir/port")" "$user" "$password" "$db" >"$conf_dir/conf/conf.ini"
  )
  admin=$(cd "$(dirname "$admin")" && pwd)/$(basename "$admin")
  (cd "$conf_dir" && ARTSHOW_MODE=release "$admin" migrate)
}

random_password() {
  head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24
}
