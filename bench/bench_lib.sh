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
