#!/bin/bash
# The normal build's configure ("make configure") on this machine as it
# would be without the test packages: packaging/configure-check.sh
# [--keep PACKAGE]... [--source DIR] BUILD_DIR
#
# Every package of debian-test-packages.txt that is installed, that none
# of debian-packages.txt pulls in and that no --keep names is hidden: its
# headers, libraries, pkg-config files and CMake package files are taken
# out of sight, in a mount namespace of this run only (the machine itself
# is not changed). Then the source (default: this checkout) is configured
# in BUILD_DIR as "make configure" does, TARVEX_TESTS left to AUTO, and
# the tree must have the target "make build" builds. --keep names what a
# machine may carry of the test packages (build machines carry googletest,
# libgtest-dev and libbenchmark-dev): the configure must pass whatever part
# of them is there. Exit status: the configure's, 77 where it cannot run
# (not root, no unshare). Needs a few seconds; tests/cmake runs it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$here
keep=()
build_dir=""
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep+=("$2"); shift 2 ;;
    --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
    -*) echo "usage: $0 [--keep PACKAGE]... [--source DIR] BUILD_DIR" >&2; exit 2 ;;
    *) build_dir=$1; shift ;;
  esac
done
[ -n "$build_dir" ] || { echo "usage: $0 [--keep PACKAGE]... [--source DIR] BUILD_DIR" >&2; exit 2; }

if [ -z "${TARVEX_CONFIGURE_CHECK_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "configure-check: needs root and unshare (a mount namespace of its own)" >&2
    exit 77
  fi
  # The views are made in the namespace; what is left of them here (links
  # and empty mount points) goes when it ends.
  work=$(mktemp -d)
  status=0
  unshare --mount --propagation private env TARVEX_CONFIGURE_CHECK_NAMESPACE="$work" "$0" "${args[@]}" || status=$?
  rm -rf "$work"
  exit "$status"
fi
work=$TARVEX_CONFIGURE_CHECK_NAMESPACE

names() { grep -v '^\s*#' "$1" | grep -v '^\s*$'; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# What the build's packages bring with them stays: the test list may name
# a package the build needs too.
mapfile -t build_names < <(names "$source_dir/packaging/debian-packages.txt")
declare -A needed=()
while read -r name; do needed[$name]=1; done < <(
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    "${build_names[@]}" 2>/dev/null | grep -v '^ ' | tr -d '<>')
for name in "${keep[@]}"; do needed[$name]=1; done

hidden=()
while read -r name; do
  [ -z "${needed[$name]:-}" ] && installed "$name" && hidden+=("$name")
done < <(names "$source_dir/packaging/debian-test-packages.txt")
echo "configure-check: hidden: ${hidden[*]:-(none)}"
echo "configure-check: kept: ${keep[*]:-(none)}"

# Where configure looks: each such directory holding a hidden file is
# replaced by a copy of itself, made of links to the original (mounted
# aside), less the hidden files.
triplet=$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
roots=(/usr/include "/usr/lib/$triplet" /usr/lib/cmake /usr/lib/pkgconfig /usr/share/pkgconfig /usr/share/cmake
       /usr/local/include /usr/local/lib)
# dpkg names files as the package shipped them: /lib is /usr/lib here.
declare -A hide_in=()
if [ "${#hidden[@]}" -gt 0 ]; then
  while read -r file; do
    for root in "${roots[@]}"; do
      case $file in
        "$root"/*) hide_in[$root]+="${file#"$root"/}"$'\n'; break ;;
      esac
    done
  done < <(dpkg -L "${hidden[@]}" | sed -E 's,^/(lib|lib32|lib64|libx32|bin|sbin)/,/usr/\1/,')
fi
n=0
for root in "${!hide_in[@]}"; do
  [ -d "$root" ] || continue
  n=$((n + 1))
  mkdir "$work/orig$n" "$work/view$n"
  mount --bind "$root" "$work/orig$n"
  cp -as "$work/orig$n/." "$work/view$n/"
  # The view's files are links, its directories real ones.
  while read -r rel; do
    if [ -n "$rel" ] && [ -L "$work/view$n/$rel" ]; then rm "$work/view$n/$rel"; fi
  done <<<"${hide_in[$root]}"
  mount --bind "$work/view$n" "$root"
done
echo "configure-check: views ready after $SECONDS s"

status=0
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release || status=$?
if [ "$status" -eq 0 ] && ! ninja -C "$build_dir" -t query tarvex_programs >/dev/null 2>&1; then
  echo "configure-check: the tree has no target tarvex_programs (what make build builds)" >&2
  status=1
fi
echo "configure-check: configure exit status $status"
exit "$status"
