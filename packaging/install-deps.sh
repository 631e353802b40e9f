#!/bin/bash
# "make deps" and "make test-deps": packaging/install-deps.sh build|test.
#
# build: the Debian packages of debian-packages.txt that are missing.
# test:  those of debian-test-packages.txt too, then node and npm (Debian's,
#        when the machine has none) and the browser players pinned in
#        tests/browser (npm ci, again whenever the lock file is newer than
#        the last install).
#
# The test packages bring services the tests never use as such: Debian
# starts nginx on its default site, port 80 of the machine. The tests run
# nginx on settings and ports of their own, so while the test packages go in
# no service may start (a policy-rc.d of our own, unless the machine has
# one), and an nginx this step installed gets its default site taken out
# and its service disabled.
set -euo pipefail

kind=${1:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# The names of a list file, without comments and blank lines.
names() { grep -v '^\s*#' "$1" | grep -v '^\s*$'; }

missing() {
  local name
  for name in "$@"; do
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" || echo "$name"
  done
}

apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
}

install_build() {
  mapfile -t wanted < <(names "$source_dir/packaging/debian-packages.txt")
  mapfile -t absent < <(missing "${wanted[@]}")
  [ "${#absent[@]}" -eq 0 ] && return 0
  echo "installing: ${absent[*]}"
  apt_install "${absent[@]}"
}

# Runs apt_install with every service start refused (exit 101 of
# policy-rc.d, which invoke-rc.d and deb-systemd-invoke ask first).
install_without_services() {
  local policy=/usr/sbin/policy-rc.d ours=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# packaging/install-deps.sh: no service starts while the test packages install\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    ours=1
    # Also when apt is interrupted: a policy left behind would keep every
    # later service of the machine from starting.
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    trap 'exit 130' INT TERM
  fi
  local status=0
  apt_install "$@" || status=$?
  if [ -n "$ours" ]; then
    rm -f "$policy"
    trap - EXIT INT TERM
  fi
  return "$status"
}

# nginx as this step installed it: no default site, no service at boot, and
# none running (a machine whose nginx was there before keeps it as it was).
quiet_nginx() {
  rm -f /etc/nginx/sites-enabled/default
  if command -v systemctl >/dev/null; then
    systemctl disable --now nginx.service >/dev/null 2>&1 || systemctl disable nginx.service >/dev/null 2>&1 || true
  fi
  if [ -x /usr/sbin/nginx ] && [ -f /run/nginx.pid ]; then
    /usr/sbin/nginx -s stop >/dev/null 2>&1 || true
  fi
  echo "nginx: its default site and service are off (the tests start their own)"
}

install_test() {
  install_build
  mapfile -t wanted < <(names "$source_dir/packaging/debian-test-packages.txt")
  mapfile -t absent < <(missing "${wanted[@]}")
  if [ "${#absent[@]}" -gt 0 ]; then
    local new_nginx=""
    [ -x /usr/sbin/nginx ] || new_nginx=1
    echo "installing for the tests: ${absent[*]}"
    install_without_services "${absent[@]}"
    [ -z "$new_nginx" ] || quiet_nginx
  fi
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    install_without_services nodejs npm
  fi
  cd "$source_dir/tests/browser"
  if [ ! node_modules/.package-lock.json -nt package-lock.json ]; then
    npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
  fi
}

case "$kind" in
  build) install_build ;;
  test) install_test ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac
