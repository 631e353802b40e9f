# Shell pieces the hand-run benchmark scripts share; sourced, not run.

# stop PID SIGNAL: asks a process the script started to end, waits at most
# 10 s, then kills it.
stop() {
  local pid=$1 sig=$2 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# nginx_temp_paths DIR: the http-block lines that keep nginx's temporary
# files under DIR, so that its own prefix needs no writable system paths.
nginx_temp_paths() {
  local dir=$1 kind
  for kind in client_body:body proxy:proxy fastcgi:fastcgi uwsgi:uwsgi scgi:scgi; do
    printf '  %s_temp_path %s/%s;\n' "${kind%%:*}" "$dir" "${kind##*:}"
  done
}

# free_ports N: N loopback ports that are free right now, all different, on
# one line.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(*(s.getsockname()[1] for s in socks))
PY
}

# wait_until SECONDS COMMAND...: runs COMMAND every half second until it
# succeeds; false once SECONDS have gone by.
wait_until() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 2; i++)); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

# allowed_cpus: the CPUs this process may run on, ascending, on one line:
# its own affinity, which taskset or a container may have narrowed to fewer
# than the machine has (and not always to 0..N-1).
allowed_cpus() {
  python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'
}

# cpu_list CPU...: the CPUs as a taskset list ("2,3,5").
cpu_list() { local IFS=,; echo "$*"; }

# split_cores: with pin=1 (the caller's), the lower half of the allowed
# cores for the servers and the upper half for the load generator, so that
# the load does not steal the servers' cores. Sets cores, half, server_cpus,
# load_cpus (taskset lists, "all" when not pinned), server_pin and load_pin
# (taskset prefixes, empty when not pinned) and load_threads (one per core
# of the load's half; 1 unpinned); pin becomes 0 when there is nothing to
# split.
split_cores() {
  local -a allowed
  read -r -a allowed <<<"$(allowed_cpus)"
  cores=${#allowed[@]}
  half=$((cores / 2))
  if ((pin == 1 && half >= 1)); then
    server_cpus=$(cpu_list "${allowed[@]:0:half}")
    load_cpus=$(cpu_list "${allowed[@]:half}")
    server_pin=(taskset -c "$server_cpus")
    load_pin=(taskset -c "$load_cpus")
    load_threads=$((cores - half))
  else
    pin=0 server_cpus=all load_cpus=all
    server_pin=() load_pin=()
    load_threads=1
  fi
}

# Busy share (%) of the servers' cores and of the load generator's cores
# between two /proc/stat snapshots: which side bounds a run (a side near
# 100% does). SERVERS and LOAD are split_cores' server_cpus and load_cpus;
# unpinned ("all"), every allowed core counts for the load and none for the
# servers.
cpu_snapshot() { grep '^cpu[0-9]' /proc/stat; }
busy_shares() {  # servers load label before-file after-file
  local servers=$1 load=$2
  [[ $load == all ]] && load=$(cpu_list $(allowed_cpus))
  [[ $servers == all ]] && servers=
  awk -v servers="$servers" -v load="$load" -v label="$3" '
    BEGIN { n = split(servers, a, ","); for (k = 1; k <= n; k++) side["cpu" a[k]] = "s"
            n = split(load, a, ","); for (k = 1; k <= n; k++) side["cpu" a[k]] = "w" }
    NR == FNR { total0[$1] = $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9; idle0[$1] = $5 + $6; next }
    ($1 in side) { t = $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 - total0[$1]; i = $5 + $6 - idle0[$1]
      T[side[$1]] += t; I[side[$1]] += i }
    END { printf "servers %.0f%% %s %.0f%%", T["s"] ? 100 * (T["s"] - I["s"]) / T["s"] : 0, label,
                                             T["w"] ? 100 * (T["w"] - I["w"]) / T["w"] : 0 }' "$4" "$5"
}

# fanout_cores: one allowed core for the server under test and the others
# for its peers (players, publisher, sink). Sets SERVER_CPU and OTHER_CPUS
# (taskset lists; the same core when only one is allowed).
fanout_cores() {
  local -a allowed
  read -r -a allowed <<<"$(allowed_cpus)"
  SERVER_CPU=${allowed[0]}
  OTHER_CPUS=$(cpu_list "${allowed[@]:1}")
  [[ -n $OTHER_CPUS ]] || OTHER_CPUS=$SERVER_CPU
}

# loopback_conf [MANAGEMENT_PORT]: tarvex.conf lines that keep every listener
# of the server on 127.0.0.1: the benches pick ports free on loopback, and a
# server binding every interface fails on a shared machine where another
# process holds the port elsewhere. The management API stays off unless a
# port is given. RTMP, RTSP, SRT and Icecast listeners come from the rules,
# whose "interfaces" (or camera "ip") the benches set to 127.0.0.1.
loopback_conf() {
  printf 'listen_interfaces = 127.0.0.1\nmanagement_listen_interfaces = 127.0.0.1\nmanagement_port = %s\n' "${1:-0}"
}

# tarvex_up PID LOG PORT...: waits (30 s at most) until our server, started
# as PID and logging to LOG, listens on every PORT of 127.0.0.1. Fails with
# the reason on stderr when the server exits first, logs that a bind failed
# (a listener it could not open, even if another one answers on the port),
# or does not listen in time.
tarvex_up() {
  local pid=$1 log=$2 i port missing
  shift 2
  for ((i = 0; i < 60; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the server exited before listening: $(tail -n 5 "$log" 2>/dev/null)" >&2
      return 1
    fi
    if grep -q -m 1 'failed to bind' "$log" 2>/dev/null; then
      echo "the server could not bind: $(grep -m 3 'failed to bind' "$log")" >&2
      return 1
    fi
    missing=
    for port in "$@"; do
      (: >"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { missing=$port; break; }
    done
    [[ -z $missing ]] && return 0
    sleep 0.5
  done
  echo "the server did not listen on 127.0.0.1:$missing within 30 s: $(tail -n 5 "$log" 2>/dev/null)" >&2
  return 1
}

# median: the median of the numbers on stdin, one a line ("n/a" for none).
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
                                      else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_split NAME [N]: where a bench that sets a server of ours against a
# reference runs each side. The server under test, ours or the reference
# (one at a time, each on the same cores), goes on SERVER_CPU, the first N
# cores the script may use (BENCH_SERVER_CORES, default 1; fanout_cores for
# one), and everything else (load generator, origin, publisher, players,
# sinks) on OTHER_CPUS: run as "taskset -c A,B,C bench/x.sh", the bench
# splits the cores it was given instead of letting the load take the
# server's. Sets server_pin and load_pin (taskset prefixes) and prints the
# split, so that the figures carry it.
bench_split() {
  local n=${BENCH_SERVER_CORES:-${2:-1}}
  local -a allowed
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$1: BENCH_SERVER_CORES must be a positive number" >&2; return 1; }
  read -r -a allowed <<<"$(allowed_cpus)"
  if ((n == 1)); then
    fanout_cores
  elif ((n < ${#allowed[@]})); then
    SERVER_CPU=$(cpu_list "${allowed[@]:0:n}") OTHER_CPUS=$(cpu_list "${allowed[@]:n}")
  else
    SERVER_CPU=$(cpu_list "${allowed[@]}") OTHER_CPUS=$SERVER_CPU
  fi
  server_pin=(taskset -c "$SERVER_CPU")
  load_pin=(taskset -c "$OTHER_CPUS")
  if [[ $SERVER_CPU == "$OTHER_CPUS" ]]; then
    echo "$1: cores: only CPUs $SERVER_CPU allowed: the servers share them with the load (figures not comparable)"
  else
    echo "$1: cores: servers under test (ours and the reference, in turn) on CPUs $SERVER_CPU; load and peers on CPUs $OTHER_CPUS"
  fi
}

# The script's own standard output, for lines that functions whose output a
# caller reads (paired_medians) print for the reader of the run.
exec {bench_stdout}>&1

# paired_medians ROUNDS LOAD LABEL OURS REFERENCE: runs "LOAD NAME TARGET"
# (a bench's function printing one figure) on ours, then on the reference,
# ROUNDS times in turn, so that a slow spell of a shared machine falls on
# both. Each round's figures and their ratio go to the script's standard
# output as they come; the function prints "<median ours> <median
# reference> <median ratio> <lowest ratio> <highest ratio>", the ratio
# being ours/reference of each round: a round's two runs share the
# machine's mood, so their ratio, not a ratio of medians, is the figure.
# Fails when a run fails or a figure is not a positive number.
paired_medians() {
  local rounds=$1 load=$2 label=$3 ours=$4 reference=$5 r a b all_a="" all_b="" all_r=""
  for ((r = 1; r <= rounds; r++)); do
    a=$("$load" "$label-tarvex-$r" "$ours") || return 1
    b=$("$load" "$label-reference-$r" "$reference") || return 1
    awk -v a="$a" -v b="$b" 'BEGIN { exit !(a + 0 > 0 && b + 0 > 0) }' ||
      { echo "  $label round $r: unusable figures: ours '$a', reference '$b'" >&2; return 1; }
    local q
    q=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
    echo "  $label round $r: ours $a, reference $b, ratio $q" >&"$bench_stdout"
    all_a+="$a"$'\n' all_b+="$b"$'\n' all_r+="$q"$'\n'
  done
  echo "$(printf '%s' "$all_a" | median) $(printf '%s' "$all_b" | median) $(printf '%s' "$all_r" | median)" \
    "$(printf '%s' "$all_r" | sort -g | head -1) $(printf '%s' "$all_r" | sort -g | tail -1)"
}

# ratio_cell MEDIAN LOWEST HIGHEST: "1.23 (1.10-1.31)", the median of the
# rounds' ratios and their spread.
ratio_cell() { awk -v m="$1" -v lo="$2" -v hi="$3" 'BEGIN { printf "%.2f (%.2f-%.2f)", m, lo, hi }'; }

# spread VALUES: ratio_cell of newline-separated values (the rounds' ratios).
spread() {
  local v
  v=$(printf '%s\n' "$1" | grep .) || { echo n/a; return; }
  ratio_cell "$(median <<<"$v")" "$(sort -g <<<"$v" | head -n 1)" "$(sort -g <<<"$v" | tail -n 1)"
}
