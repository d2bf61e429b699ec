#!/usr/bin/env bash
# Drives radiusd with the load generator on each subscriber store (users file, SQLite,
# PostgreSQL through ODBC), each with 100k subscribers, beside the bare loop, all on
# 127.0.0.1. Prints one line per run: rate, p50 and p99 latency.
#
#   bench/run_load.sh                      # defaults below
#   KIDS=4 SENDERS=4 WINDOW=64 SECONDS_PER_RUN=5 USERS=100000 bench/run_load.sh
#   BUILD_DIR=build-mine bench/run_load.sh   # build and run from another build tree
#   SQLITE_JOURNAL=wal STORES=sqlite bench/run_load.sh   # the SQLite file made in WAL mode
#   MODES="access acct" bench/run_load.sh  # also Accounting Start/Stop pairs (radload --acct)
#   MODES=mixed bench/run_load.sh          # both at once, each with SENDERS and WINDOW
#   STORES="sqlite sqlite-normal sqlite-off" MODES=acct bench/run_load.sh   # synchronous levels
#   STORES="postgres postgres-async" MODES=acct bench/run_load.sh   # synchronous_commit on, off
#   RADIUSD=/tmp/radiusd-old bench/run_load.sh   # another radiusd binary, for a before/after
#   RADIUSD_BEFORE=/tmp/radiusd-old bench/run_load.sh   # both binaries, taking turns
#   RADIUSD_BEFORE=/tmp/radiusd-old BEFORE_STORES=sqlite bench/run_load.sh   # on SQLite only
#   EXTRA_CF=$'record-sessions: yes\ncreate-Active-Session-with-Access: yes' bench/run_load.sh
#                                          # settings added to every store's configuration
#   SESSION_LIMIT=4 bench/run_load.sh      # the subscribers' concurrent-session limit (0: none)
#
# SQLite runs each start on a fresh copy of the database as sqlite3 makes it (rollback journal),
# reached through a data source of the shipped form (Driver and Database only): "sqlite" is the
# shipped set-up, "sqlite-normal" and "sqlite-off" the same with the driver's SyncPragma set to
# NORMAL or OFF (the store's ceiling); "postgres-async" is "postgres" with the daemon's sessions
# set to synchronous_commit = off (ConnSettings of its data source). In "acct" mode the SQL stores record sessions and usage
# rows; the users file only writes the accounting log.
#
# A sweep: KIDS and SENDERS may be lists, and REPEAT runs each pair that many times (bare loop
# and stores taking turns, so the machine's noise falls on all of them); a table of the median
# rates and their ratio to the bare loop's follows the run lines.
#   KIDS="1 2 4 8 16" SENDERS="1 4" REPEAT=3 STORES=usersfile bench/run_load.sh
#   CPU_PER_ANSWER=1 bench/run_load.sh   # also the daemon's CPU time per answer (not "mixed")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kids_list=${KIDS:-4}
senders_list=${SENDERS:-4}
repeat=${REPEAT:-1}
window=${WINDOW:-64}
seconds=${SECONDS_PER_RUN:-5}
users=${USERS:-100000}
stores=${STORES:-"usersfile sqlite postgres"}
modes=${MODES:-access}
extra_cf=${EXTRA_CF:-}
session_limit=${SESSION_LIMIT:-0}

build=${BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAD_BENCH=ON >/dev/null
cmake --build "$build" --target radiusd radload >/dev/null
radiusd=${RADIUSD:-$build/core/radiusd}
radiusd_before=${RADIUSD_BEFORE:-}
before_stores=${BEFORE_STORES:-$stores}   # the stores the older binary runs on
radload=$build/bench/radload

work=$(mktemp -d /tmp/radbench-XXXXXX)
chmod 755 "$work"
pg_bin=$(dirname "$(ls /usr/lib/postgresql/*/bin/initdb | tail -1)")
pg_port=""
cleanup() {
  if [ -n "$pg_port" ]; then
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  [ -f "$work/radiusd.pid" ] && kill -TERM "$(cat "$work/radiusd.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- data ------------------------------------------------------------------------------------
raddb=$work/raddb
mkdir -p "$raddb"
cp raddb/dictionary "$raddb/"
echo "127.0.0.1 localhost 0 loopback s3cret Y Y 0" >"$raddb/clients"
cp etc/authattributes "$raddb/"
: >"$raddb/proxylist"

/usr/bin/python3 - "$work" "$users" "$session_limit" <<'PY'
import sys
work, n, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(work + "/users.txt", "w") as f:
    for i in range(n):
        f.write("USER%06d@LOCAL\npw%06d 0 1 0\n" % (i, i))
with open(work + "/subscribers.sql", "w") as f:
    f.write("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL');\n")
    f.write("BEGIN;\n")
    for i in range(n):
        f.write("INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, AUTH_ATTR_ID, "
                "NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES "
                "('%d', 'USER%06d', '1', PWD('pw%06d'), 0, '1', %d, NULL, 'R');\n" % (100000 + i, i, i, limit))
        f.write("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('%d', NULL);\n" % (100000 + i))
    f.write("COMMIT;\n")
PY
db5.3_load -T -t hash -f "$work/users.txt" "$raddb/users.db"

schema=$root/sql/schema.sql

cat >"$work/odbcinst.ini" <<EOF
[SQLite3]
Driver = $(ls /usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so)
[PostgreSQL]
Driver = $(ls /usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so)
EOF
: >"$work/odbc.ini"
export ODBCSYSINI=$work ODBCINI=$work/odbc.ini ZAD_MASTER_CF=/dev/null ZAD_MASTER_DEFAULTS=/dev/null

if [[ " $stores " == *" sqlite"* ]]; then
  sqlite3 "$work/radius.db" <"$schema"
  sed 's/PWD(\(.[^)]*\))/CAST(\1 AS BLOB)/' "$work/subscribers.sql" | sqlite3 "$work/radius.db"
  # The file's journal mode as made (SQLite's default is "delete"); the daemon switches it to
  # "wal" on connecting unless the data source says otherwise.
  if [ -n "${SQLITE_JOURNAL:-}" ]; then
    sqlite3 "$work/radius.db" "PRAGMA journal_mode=$SQLITE_JOURNAL;" >/dev/null
  fi
fi

if [[ " $stores " == *" postgres"* ]]; then
  mkdir -p "$work/pg"
  chown postgres "$work/pg"
  runuser -u postgres -- "$pg_bin/initdb" -D "$work/pg/data" -U postgres -A trust --locale=C >/dev/null
  pg_port=$(free_port)
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
    -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1 -c max_connections=50" start >/dev/null
  psql -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -c "CREATE DATABASE radius" postgres
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -f "$schema" radius
  sed "s/PWD(\(.[^)]*\))/convert_to(\1, 'UTF8')/" "$work/subscribers.sql" |
    psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres radius
  echo "[radius_pg]
Driver = PostgreSQL
Servername = 127.0.0.1
Port = $pg_port
Database = radius
SSLmode = disable
UseServerSidePrepare = 1
" >>"$work/odbc.ini"
  # The same cluster and database, the daemon's sessions committing without waiting for the
  # disk (the store's ceiling on this machine).
  echo "[radius_pg_async]
Driver = PostgreSQL
Servername = 127.0.0.1
Port = $pg_port
Database = radius
SSLmode = disable
UseServerSidePrepare = 1
ConnSettings = SET synchronous_commit = off
" >>"$work/odbc.ini"
fi

# --- runs ------------------------------------------------------------------------------------
load() {   # label port [radload options]
  local label=$1 port=$2
  shift 2
  if [ "$mode" = mixed ]; then
    # Accounting and access at once, each with the senders and window given.
    local acct_out=$work/mixed-acct.out
    outer_mode=mixed mode=acct load_one "$label" "$port" "$@" >"$acct_out" &
    local acct_pid=$!
    outer_mode=mixed mode=access load_one "$label" "$port" "$@" | sed 's/^access/mixed-access/'
    wait "$acct_pid" || true
    sed 's/^acct  /mixed-acct/' "$acct_out"
    return
  fi
  load_one "$label" "$port" "$@"
}

load_one() {   # label port [radload options]
  local label=$1 port=$2
  shift 2
  local out
  local acct=()
  [ "$mode" = acct ] && acct=(--acct)
  out=$("$radload" --port "$port" --secret s3cret --senders "$senders" --window "$window" \
        --count 50000000 --seconds "$seconds" --users "$users" "${acct[@]}" "$@") || true
  printf '%-6s %-16s %s\n' "$mode" "$label" "$(echo "$out" | tr '\n' ' ')"
  local rate tag=$mode
  [ "${outer_mode:-}" = mixed ] && tag=mixed-$mode
  rate=$(echo "$out" | sed -n 's/^rate \([0-9]*\)\/s.*/\1/p')
  echo "$tag $senders $kids $label ${rate:-0} $(date +%s)" >>"$work/rates"
}

# CPU ticks (user and system) of a daemon and its serving processes so far.
daemon_ticks() {   # pid
  local p t=0 f
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    f=$(sed 's/^.*) //' /proc/"$p"/stat 2>/dev/null) || continue
    set -- $f
    t=$((t + ${12:-0} + ${13:-0}))
  done
  echo "$t"
}

run_store() {   # label [binary], then "key: value" lines on stdin
  local label=$1 binary=${2:-$radiusd} port
  port=$(free_port)
  {
    echo "port: $port"
    echo "ip-address: 127.0.0.1"
    echo "daemon: yes"
    echo "detach: FALSE"
    echo "kids: $kids"
    echo "spawn-delay: 0"
    echo "pid-path: $work"
    echo "log-file: $work/server-$label.log"
    echo "debug-level: 300"
    echo "nls-log-file: /dev/null"
    echo "raddb-directory: $raddb"
    echo "accounting-log-file: $work/accounting.log"
    echo "default-realm: LOCAL"
    echo "encrypt: no"
    if [ "$mode" = acct ] || [ "$mode" = mixed ]; then
      echo "record-sessions: yes"
      echo "record-usage-to-db: yes"
    fi
    cat
    [ -z "$extra_cf" ] || printf '%s\n' "$extra_cf"
  } >"$work/radiusd-$label.cf"
  "$binary" --config-file="$work/radiusd-$label.cf" >"$work/stdout-$label.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 50); do
    "$radload" --port "$port" --secret s3cret --senders 1 --window 1 --count 1 --seconds 1 \
      --users 1 >/dev/null 2>&1 && break
    sleep 0.2
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    # Said, and the sweep goes on: one store that could not start leaves the others' figures.
    echo "$mode   $label: radiusd ended at its start:"
    tail -n 5 "$work/stdout-$label.log" "$work/server-$label.log" 2>/dev/null | sed 's/^/    /'
    wait "$pid" || true
    return 0
  fi
  if [ -z "${CPU_PER_ANSWER:-}" ]; then
    load "$label" "$port"
  else
    # The daemon's CPU time per answer: less moved by other jobs on the machine than the rate.
    local t0 t1 out answered
    t0=$(daemon_ticks "$pid")
    out=$(load "$label" "$port")
    t1=$(daemon_ticks "$pid")
    echo "$out"
    answered=$(echo "$out" | sed -n 's/.* answered \([0-9]*\) .*/\1/p' | head -1)
    [ "${answered:-0}" -gt 0 ] &&
      echo "$mode $senders $kids $label $(( (t1 - t0) * 1000000 / $(getconf CLK_TCK) * 10 / answered ))" >>"$work/cpu"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
}

# A fresh copy of the SQLite database as made above, and a data source of the shipped form for
# it (plus the driver option given); prints the data source's name.
sqlite_source() {   # label [option line]
  local name file
  name=radius_$(echo "$1" | tr -c 'a-zA-Z0-9_\n' '_')_$RANDOM
  file=$work/$name.db
  cp "$work/radius.db" "$file"
  printf '[%s]\nDriver = SQLite3\nDatabase = %s\n%s\n\n' "$name" "$file" "${2:-}" >>"$work/odbc.ini"
  echo "$name"
}

one_round() {
  echo "$mode: kids $kids, senders $senders, window $window per sender, $seconds s per run, $users subscribers"
  local port echo_pid
  port=$(free_port)
  "$radload" --echo --port "$port" --kids "$kids" --seconds $((seconds + 20)) >/dev/null &
  echo_pid=$!
  sleep 0.5
  load bare "$port" --no-verify
  kill -TERM "$echo_pid"
  wait "$echo_pid" || true

  for store in $stores; do
    for which in now before; do
      local binary=$radiusd suffix=""
      if [ "$which" = before ]; then
        [ -n "$radiusd_before" ] || continue
        [[ " $before_stores " == *" $store "* ]] || continue
        binary=$radiusd_before
        suffix=@before
      fi
      case $store in
      usersfile)
        # Without SQL there are no session or usage rows to write.
        printf 'database: BerkeleyDB\nusers-db-file: users.db\nrecord-sessions: no\nrecord-usage-to-db: no\n' |
          run_store "usersfile$suffix" "$binary" ;;
      sqlite | sqlite-normal | sqlite-off)
        local sync=""
        [ "$store" = sqlite-normal ] && sync="SyncPragma = NORMAL"
        [ "$store" = sqlite-off ] && sync="SyncPragma = OFF"
        local dsn
        dsn=$(sqlite_source "$store$suffix" "$sync")
        printf 'database: sqv\ndb-service: %s\n' "$dsn" | run_store "$store$suffix" "$binary" ;;
      postgres) printf 'database: sqv\ndb-service: radius_pg\ndb-username: postgres\n' | run_store "postgres$suffix" "$binary" ;;
      postgres-async) printf 'database: sqv\ndb-service: radius_pg_async\ndb-username: postgres\n' | run_store "postgres-async$suffix" "$binary" ;;
      esac
    done
  done
}

: >"$work/rates"
: >"$work/cpu"
for mode in $modes; do
  for senders in $senders_list; do
    for kids in $kids_list; do
      for _ in $(seq 1 "$repeat"); do
        echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
        one_round
      done
    done
  done
done

# Medians per (mode, senders, kids, run), with the ratio to the bare loop's median; SQLite runs
# also with the ratio to "sqlite-off" (the same daemon without waiting for the disk).
/usr/bin/python3 - "$work/rates" "$repeat" <<'PY'
import sys, statistics
rows = {}
labels = []
for line in open(sys.argv[1]):
    mode, s, k, label, rate, _ = line.split()
    rows.setdefault((mode, int(s), int(k)), {}).setdefault(label, []).append(float(rate))
    if label not in labels:
        labels.append(label)
print()
print("median of %s run(s), answers/s (ratio to the bare loop; SQLite: [ratio to sqlite-off]; "
      "PostgreSQL: [ratio to postgres-async])" % sys.argv[2])
print("| mode | senders | kids | " + " | ".join(labels) + " |")
print("|---|---|---|" + "---|" * len(labels))
for key in sorted(rows):
    r = rows[key]
    bare = statistics.median(r["bare"]) if "bare" in r else 0
    ceiling = statistics.median(r["sqlite-off"]) if "sqlite-off" in r else 0
    pg_ceiling = statistics.median(r["postgres-async"]) if "postgres-async" in r else 0
    cells = []
    for label in labels:
        if label not in r:
            cells.append("")
            continue
        m = statistics.median(r[label])
        cell = "%.1fk" % (m / 1000)
        if label != "bare" and bare:
            cell += " (%.2f)" % (m / bare)
        if label.startswith("sqlite") and ceiling:
            cell += " [%.2f]" % (m / ceiling)
        if label.startswith("postgres") and pg_ceiling:
            cell += " [%.2f]" % (m / pg_ceiling)
        cells.append(cell)
    print("| %s | %d | %d | %s |" % (key[0], key[1], key[2], " | ".join(cells)))
PY

if [ -s "$work/cpu" ]; then
  /usr/bin/python3 - "$work/cpu" <<'PY'
import sys, statistics
rows = {}
labels = []
for line in open(sys.argv[1]):
    mode, s, k, label, tenths = line.split()
    rows.setdefault((mode, int(s), int(k)), {}).setdefault(label, []).append(int(tenths) / 10)
    if label not in labels:
        labels.append(label)
print()
print("median CPU time of the daemon's processes per answer, us")
print("| mode | senders | kids | " + " | ".join(labels) + " |")
print("|---|---|---|" + "---|" * len(labels))
for key in sorted(rows):
    r = rows[key]
    cells = ["%.1f" % statistics.median(r[l]) if l in r else "" for l in labels]
    print("| %s | %d | %d | %s |" % (key[0], key[1], key[2], " | ".join(cells)))
PY
fi
