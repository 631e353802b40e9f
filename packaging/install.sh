#!/bin/bash
# "make install" and "make uninstall": packaging/install.sh install|uninstall
# with BUILD_DIR (the build's directory), PREFIX (default /opt/tarvex),
# DESTDIR (a staging root, default none) and SYSTEMD_UNIT_DIR (default
# /etc/systemd/system) from the environment.
#
# The installation is PREFIX/bin (the programs), PREFIX/conf, PREFIX/log and
# PREFIX/cache: the server finds the last three beside its program's
# directory. Files of conf/ an operator has edited are never overwritten:
# the shipped one goes beside them as NAME.dist; the same holds for the
# unit (local changes are best kept in the drop-in directory
# SYSTEMD_UNIT_DIR/tarvex.service.d/, which no install touches). The unit
# as last shipped is kept in PREFIX/share/tarvex.service, which tells an
# edited unit from an older shipped one. log/ and cache/ belong to the
# "tarvex" system user the unit runs as (directories 0750; the unit's
# UMask=0027 keeps what the server writes there from other users: the logs
# name client addresses, streams and URLs); conf/ and its files to root,
# group tarvex (directory 0750, files 0640): the service reads its settings
# and keys but cannot rewrite them, and other local users cannot read them.
# The user is made and the owners set only when installing as root without
# DESTDIR; the modes are set on every install, also on what the server of
# an older install left readable in log/ and cache/.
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
shipped_unit="$root/share/tarvex.service"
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

# The unit: a new one goes in place unless the operator edited the one
# there (it differs from the unit this script installed last); the shipped
# one then goes beside it as tarvex.service.dist.
install_unit() {
  local fresh="$root/share/tarvex.service.new"
  install -d -m 755 "$(dirname "$unit")" "$root/share"
  sed "s|/opt/tarvex|$prefix|g" "$source_dir/packaging/tarvex.service" >"$fresh"
  chmod 644 "$fresh"
  if [ -e "$unit" ] && ! cmp -s "$unit" "$fresh" && ! { [ -f "$shipped_unit" ] && cmp -s "$unit" "$shipped_unit"; }; then
    install -m 644 "$fresh" "$unit.dist"
    echo "kept the edited $unit; the shipped one is $unit.dist (local changes can go in $unit.d/ instead)"
  else
    install -m 644 "$fresh" "$unit"
    rm -f "$unit.dist"
  fi
  mv "$fresh" "$shipped_unit"
}

do_install() {
  [ -x "$build_dir/tarvex" ] || { echo "no $build_dir/tarvex: build first (make build)" >&2; exit 1; }
  install -d -m 755 "$root/bin"
  install -d -m 750 "$root/log" "$root/cache"
  chmod -R o-rwx "$root/log" "$root/cache"
  [ -d "$root/conf" ] || install -d -m 750 "$root/conf"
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
      install -m 640 "$file" "$target"
    elif ! cmp -s "$file" "$target"; then
      install -m 640 "$file" "$target.dist"
      echo "kept the edited $target; the shipped one is $target.dist"
    fi
  done
  # Every file of conf/, shipped or the operator's, whatever an earlier
  # install or an editor left: the keys of drm.conf are not for every user.
  # 1770 is the operator's choice for a server that keeps the panel's
  # settings in conf/rules.conf (README): the sticky bit still keeps root's
  # files from the service.
  [ "$(stat -c %a "$root/conf")" = 1770 ] || chmod 750 "$root/conf"
  find "$root/conf" -maxdepth 1 -type f -exec chmod 640 {} +
  install_unit
  if owned_here; then
    if ! id -u "$user" >/dev/null 2>&1; then
      useradd --system --user-group --home-dir "$prefix" --no-create-home --shell /usr/sbin/nologin "$user"
    fi
    chown "$user:$user" "$root/log" "$root/cache"
    chown "root:$user" "$root/conf"
    find "$root/conf" -maxdepth 1 -type f -exec chown "root:$user" {} +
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
  # The unit as shipped goes; an edited one stays, as edited settings do.
  rm -f "$unit.dist"
  if [ -f "$unit" ] && [ -f "$shipped_unit" ] && ! cmp -s "$unit" "$shipped_unit"; then
    echo "kept the edited $unit (remove it by hand)"
  else
    rm -f "$unit"
  fi
  rm -f "$shipped_unit"
  for dir in "$root/bin" "$root/share" "$root/conf" "$root/log" "$root/cache" "$root"; do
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
