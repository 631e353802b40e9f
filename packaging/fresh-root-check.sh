#!/bin/bash
# The README's first steps on a fresh machine, run by hand as root:
#   packaging/fresh-root-check.sh [WORK_DIR]
# Environment: JOBS (compile jobs in the root, default 6), MIRROR (default
# http://deb.debian.org/debian), STEPS (default "run test-build"; "run"
# alone stops after the server played; "run test-build test" runs the whole
# suite too), KEEP_ROOT=1 (keep the root after).
#
# Makes a fresh minimal Debian 12 root (debootstrap --variant=minbase
# bookworm) with only what the project's build machines carry beyond the
# base system (make, git, cmake, ninja-build, googletest, libgtest-dev,
# libbenchmark-dev), clones this checkout's HEAD into it and, in a chroot:
#   run:        "make deps", then "make run" until the server answers on
#               8081; the README's ffmpeg publish, then ffprobe and ffmpeg
#               read the stream's HLS back (h264 and aac, four seconds
#               decoded);
#   test-build: "make test-deps", the tests' configure ("make
#               test-configure") and the build of everything "make test"
#               builds (not the suite: that is the "test" step);
#   test:       "make test" in the root, in a network namespace of its own
#               (only its loopback), so the suite's servers and peers meet
#               nothing of this machine's.
# "make run" runs in a network namespace of its own (only its loopback), so
# its fixed ports (8081, 1935) meet nothing of this machine; the publisher
# and the players are this machine's ffmpeg, ffprobe and curl, in the same
# namespace. Mounts and processes live in a mount and PID namespace of the
# check: they end with it. Needs debootstrap (a test package), unshare,
# ip, ffmpeg and curl, the Debian mirror and the npm registry.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-6}
mirror=${MIRROR:-http://deb.debian.org/debian}
steps=${STEPS:-run test-build}
say() { echo "fresh-root: $*"; }
die() { echo "fresh-root: $*" >&2; exit 1; }

if [ "${1:-}" = "--inside" ]; then
  root=$2 work=$3
  # The root is a mount of its own, as a machine's / is: the configure
  # check of the suite makes a mount namespace with private propagation,
  # which a plain directory under chroot refuses.
  mount --bind "$root" "$root"
  # The root's view of the machine: this namespace's processes, the
  # devices, the name service.
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # debootstrap writes no hosts file; every installed Debian machine has
  # one naming localhost (the installer writes it), and the suite's peers
  # use the name.
  [ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  # A network that reaches the npm registry through its own certificate
  # authority (NODE_EXTRA_CA_CERTS here) gives the root's npm the same.
  extra_ca=()
  if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
    cp "$NODE_EXTRA_CA_CERTS" "$root/etc/fresh-root-extra-ca.crt"
    extra_ca=(NODE_EXTRA_CA_CERTS=/etc/fresh-root-extra-ca.crt)
  fi
  in_root() {
    chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "${extra_ca[@]}" "$@"
  }
  timed() {  # LABEL LOG COMMAND...: runs COMMAND into LOG, prints its minutes, or LOG's end when it fails
    local label=$1 log=$2 start=$SECONDS status=0
    shift 2
    "$@" >"$log" 2>&1 || status=$?
    say "$label: exit $status after $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
    [ "$status" -eq 0 ] || tail -n 30 "$log"
    return "$status"
  }

  timed "the build machines' packages" "$work/packages.log" in_root bash -c \
    'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
       make git cmake ninja-build googletest libgtest-dev libbenchmark-dev'
  git clone -q --no-hardlinks "$source_dir" "$root/root/tarvex"
  say "cloned $(git -C "$root/root/tarvex" log -1 --format='%h %s' | cut -c1-100)"

  if [[ " $steps " == *" run "* ]]; then
    timed "make deps" "$work/deps.log" in_root make -C /root/tarvex deps
    # "make run" in a network of its own; it installs nothing now.
    cat >"$work/run-check.sh" <<'CHECK'
set -uo pipefail
root=$1 work=$2 jobs=$3
ip link set lo up
setsid chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 JOBS="$jobs" \
  make -C /root/tarvex run >"$work/run.log" 2>&1 &
run=$!
start=$SECONDS
# The build comes first: up to two hours, while make lives.
until curl -s -o /dev/null -m 2 http://127.0.0.1:8081/; do
  if ! kill -0 "$run" 2>/dev/null || (( SECONDS - start > 7200 )); then
    echo "fresh-root: make run: the server never answered on 8081"; tail -n 40 "$work/run.log"; exit 1
  fi
  sleep 2
done
echo "fresh-root: make run: the server answers on 8081 after $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
# The README's publish, for a minute at most.
ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=1000 \
  -c:v libx264 -preset veryfast -tune zerolatency -g 60 -c:a aac -b:a 128k -t 60 \
  -f flv rtmp://localhost:1935/live/mystream >"$work/publish.log" 2>&1 &
publisher=$!
status=1
for ((i = 0; i < 30; i++)); do
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
              http://localhost:8081/live/mystream/playlist.m3u8 2>/dev/null | grep . | sort -u | tr '\n' ' ')
  if [ "$streams" = "aac h264 " ]; then
    if ffmpeg -nostdin -v error -i http://localhost:8081/live/mystream/playlist.m3u8 -t 4 -f null - \
         >"$work/play.log" 2>&1; then
      echo "fresh-root: HLS on 8081 plays: streams $streams, 4 s decoded"; status=0
    else
      echo "fresh-root: HLS lists $streams but does not decode: $(tail -n 5 "$work/play.log")"
    fi
    break
  fi
  sleep 2
done
[ "$status" = 0 ] || echo "fresh-root: no playable HLS at http://localhost:8081/live/mystream/playlist.m3u8 (streams: ${streams:-none}; publisher: $(tail -n 3 "$work/publish.log"))"
kill "$publisher" 2>/dev/null; wait "$publisher" 2>/dev/null
kill -INT -- "-$run" 2>/dev/null
for ((i = 0; i < 60; i++)); do kill -0 "$run" 2>/dev/null || break; sleep 0.5; done
kill -KILL -- "-$run" 2>/dev/null
grep -m 3 -e 'listening' "$root/root/tarvex/log/tarvex.log" | sed 's/^/fresh-root:   /'
grep -m 1 -e '-- tests:' "$work/run.log" | sed 's/^/fresh-root: make run configured: /'
exit "$status"
CHECK
    unshare --net bash "$work/run-check.sh" "$root" "$work" "$jobs"
  fi

  if [[ " $steps " == *" test-build "* ]]; then
    timed "make test-deps" "$work/test-deps.log" in_root make -C /root/tarvex test-deps
    timed "make test-configure" "$work/test-configure.log" in_root make -C /root/tarvex test-configure
    grep -m 1 '^TARVEX_TESTS_BUILT' "$root/root/tarvex/build/CMakeCache.txt" | sed 's/^/fresh-root: /'
    timed "the build of everything (JOBS=$jobs)" "$work/test-build.log" in_root cmake --build /root/tarvex/build -j"$jobs"
    [[ " $steps " == *" test "* ]] || say "the suite itself: STEPS=\"... test\", or make test in the root (chroot $root make -C /root/tarvex test)"
  fi

  if [[ " $steps " == *" test "* ]]; then
    timed "make test (JOBS=$jobs)" "$work/test.log" unshare --net bash -c 'ip link set lo up && exec "$@"' _ \
      chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "${extra_ca[@]}" \
      JOBS="$jobs" make -C /root/tarvex test
    grep -m 1 -e 'tests passed' "$work/test.log" | sed 's/^/fresh-root: /'
  fi
  exit 0
fi

[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap, chroot, namespaces)"
for tool in debootstrap unshare chroot ip ffmpeg ffprobe curl git; do
  command -v "$tool" >/dev/null || die "missing $tool (make test-deps installs debootstrap and the peers)"
done
work=${1:-$(mktemp -d /var/tmp/tarvex-fresh-root.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
[ ! -e "$root" ] || die "$root exists: a fresh root needs an empty place"
say "root $root, logs in $work"
start=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; die "debootstrap failed"; }
say "debootstrap: $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
status=0
unshare --mount --pid --fork --propagation private "$0" --inside "$root" "$work" || status=$?
if [ -z "${KEEP_ROOT:-}" ] && [ "$status" -eq 0 ]; then
  rm -rf "$root"
else
  say "kept $root"
fi
say "$([ "$status" -eq 0 ] && echo passed || echo "FAILED (exit $status)") after $(( SECONDS / 60 )) min"
exit "$status"
