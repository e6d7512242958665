#!/bin/sh
# The package's life on a throw-away copy of this machine: installs it, enables
# the unit, fills the unit's state directory as systemd and the first start
# would, runs the installed programs with and without the debug symbols, and
# purges it again. Every step runs chrooted into an overlay of the root file
# system whose changes live in a tmpfs, so the host is never touched.
#
#   package_lifecycle.sh OUT DEB DDEB
#
# Run it in a mount namespace of its own (unshare -m --propagation private).
# It writes its findings into OUT: the outputs of the programs, and the
# overlay's change list (`find -printf '%y %P'`: type and path) after the
# install and after the purge.
set -eu
out=$1 deb=$2 ddeb=$3
top=$(mktemp -d)
mount -t tmpfs tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
root=$top/root
mount --rbind /proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mkdir "$root/tmp/packages" "$root/tmp/empty"
cp "$deb" "$root/tmp/packages/main.deb"
cp "$ddeb" "$root/tmp/packages/dbgsym.ddeb"
in_root() { chroot "$root" /bin/sh -c "$1"; }

in_root 'dpkg -i /tmp/packages/main.deb' >"$out/install.log" 2>&1
in_root 'systemctl enable pageserver.service' >>"$out/install.log" 2>&1
# What systemd makes for StateDirectory= under DynamicUser=, then the unit's
# first-start step in it.
mkdir -p "$root/var/lib/private/pageserver"
ln -s private/pageserver "$root/var/lib/pageserver"
in_root 'cd /var/lib/pageserver && /usr/libexec/pageserver/prepare-working-directory /usr/share/pageserver' \
  >>"$out/install.log" 2>&1

in_root '/usr/libexec/pageserver/greeter' >"$out/greeter.out" 2>&1
in_root 'command -v greeter || true' >"$out/greeter.path"
in_root 'man -w 8 pageserver; man -w 1 greeter' >"$out/man.paths" 2>&1
# Started without a template, the server ends with a panic trace.
in_root 'cd /tmp/empty && /usr/bin/pageserver; echo "exit $?"' >"$out/panic.stripped" 2>&1
in_root 'dpkg -i /tmp/packages/dbgsym.ddeb' >>"$out/install.log" 2>&1
in_root 'cd /tmp/empty && /usr/bin/pageserver; echo "exit $?"' >"$out/panic.symbols" 2>&1
(cd "$top/upper" && find . -mindepth 1 -printf '%y %P\n' | sort) >"$out/installed.list"

in_root 'dpkg --purge pageserver-dbgsym pageserver' >"$out/purge.log" 2>&1
(cd "$top/upper" && find . -mindepth 1 -printf '%y %P\n' | sort) >"$out/purged.list"
