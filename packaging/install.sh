#!/bin/bash
# "make install" and "make uninstall": packaging/install.sh install|uninstall
# with BUILD_DIR (the build's directory), PREFIX (default /opt/tarvex),
# DESTDIR (a staging root, default none) and SYSTEMD_UNIT_DIR (default
# /etc/systemd/system) from the environment.
#
# The installation is PREFIX/bin (the programs), PREFIX/conf, PREFIX/log and
# PREFIX/cache: the server finds the last three beside its program's
# directory. Files of conf/ an operator has edited are never overwritten:
# the shipped one goes beside them as NAME.dist. log/, cache/ and conf/
# belong to the "tarvex" system user the unit runs as; the user is made and
# the owners set only when installing as root without DESTDIR.
set -euo pipefail

action=${1:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
prefix=${PREFIX:-/opt/tarvex}
prefix=${prefix%/}
destdir=${DESTDIR:-}
unit_dir=${SYSTEMD_UNIT_DIR:-/etc/systemd/system}
root="$destdir$prefix"
unit="$destdir$unit_dir/tarvex.service"
user=tarvex

case "$prefix" in
  /*) ;;
  *) echo "PREFIX must be an absolute path: $prefix" >&2; exit 2 ;;
esac

# The server and its worker programs (those this build has), and libraries
# the build put beside them for the server to load at run time.
programs() {
  for name in tarvex tarvex_encoder tarvex_ndi tarvex_dante; do
    [ -x "$build_dir/$name" ] && echo "$build_dir/$name"
  done
  find "$build_dir" -maxdepth 1 -name '*.so*' \( -type f -o -type l \) 2>/dev/null || true
}

owned_here() { [ -z "$destdir" ] && [ "$(id -u)" -eq 0 ]; }

do_install() {
  [ -x "$build_dir/tarvex" ] || { echo "no $build_dir/tarvex: build first (make build)" >&2; exit 1; }
  install -d -m 755 "$root/bin" "$root/conf" "$root/log" "$root/cache"
  programs | while read -r file; do
    if [ -L "$file" ]; then
      cp -P "$file" "$root/bin/"
    else
      install -m 755 "$file" "$root/bin/"
    fi
  done
  for file in "$source_dir"/conf/*; do
    [ -f "$file" ] || continue
    name=$(basename "$file")
    target="$root/conf/$name"
    if [ ! -e "$target" ]; then
      install -m 644 "$file" "$target"
    elif ! cmp -s "$file" "$target"; then
      install -m 644 "$file" "$target.dist"
      echo "kept the edited $target; the shipped one is $target.dist"
    fi
  done
  install -d -m 755 "$(dirname "$unit")"
  sed "s|/opt/tarvex|$prefix|g" "$source_dir/packaging/tarvex.service" >"$unit.tmp"
  chmod 644 "$unit.tmp"
  mv "$unit.tmp" "$unit"
  if owned_here; then
    if ! id -u "$user" >/dev/null 2>&1; then
      useradd --system --user-group --home-dir "$prefix" --no-create-home --shell /usr/sbin/nologin "$user"
    fi
    chown "$user:$user" "$root/log" "$root/cache" "$root/conf"
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
      systemctl daemon-reload || true
    fi
  elif [ -z "$destdir" ]; then
    echo "not root: no $user user made; log/, cache/ and conf/ keep their owner"
  fi
  echo "installed in $root; the unit is $unit (systemctl enable --now tarvex)"
}

do_uninstall() {
  for name in tarvex tarvex_encoder tarvex_ndi tarvex_dante; do rm -f "$root/bin/$name"; done
  find "$root/bin" -maxdepth 1 -name '*.so*' -delete 2>/dev/null || true
  # Settings as shipped go; edited ones stay, with the logs and the cache.
  for file in "$source_dir"/conf/*; do
    [ -f "$file" ] || continue
    target="$root/conf/$(basename "$file")"
    rm -f "$target.dist"
    if [ -f "$target" ] && cmp -s "$file" "$target"; then rm -f "$target"; fi
  done
  rm -f "$unit"
  for dir in "$root/bin" "$root/conf" "$root/log" "$root/cache" "$root"; do
    [ -d "$dir" ] && rmdir --ignore-fail-on-non-empty "$dir"
  done
  if [ -d "$root" ]; then
    echo "kept what the server or the operator wrote in $root (remove it by hand); the user $user stays"
  fi
  if owned_here && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    systemctl daemon-reload || true
  fi
}

case "$action" in
  install) do_install ;;
  uninstall) do_uninstall ;;
  *) echo "usage: $0 install|uninstall" >&2; exit 2 ;;
esac
