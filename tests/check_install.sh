#!/usr/bin/env bash
# Installs velmora from a scratch build of the sources into scratch roots:
# by default the admin tool and the manual pages and no sbin/init; with
# VELMORA_INSTALL_INIT=ON sbin/init too; and the Debian package, whose
# contents are listed and which is unpacked into a root of its own where
# the installed tool runs.
#   check_install.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"

fail() { echo "check_install: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }

cmake -S "$source_dir" -B "$scratch/build" -G Ninja -DVELMORA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$scratch/build" -j4 --target init velmora >/dev/null

# Default: no pid-1 binary.
DESTDIR="$scratch/default" cmake --install "$scratch/build" >/dev/null
expect_file "$scratch/default/usr/sbin/velmora"
expect_file "$scratch/default/usr/share/man/man8/init.8"
expect_file "$scratch/default/usr/share/man/man8/velmora.8"
expect_file "$scratch/default/usr/share/man/man5/inittab.5"
[ ! -e "$scratch/default/usr/sbin/init" ] || fail "sbin/init installed without VELMORA_INSTALL_INIT"
[ -x "$scratch/default/usr/sbin/velmora" ] || fail "velmora is not executable"

# The prefix is honoured.
DESTDIR="$scratch/local" cmake --install "$scratch/build" --prefix /opt/velmora >/dev/null
expect_file "$scratch/local/opt/velmora/sbin/velmora"
expect_file "$scratch/local/opt/velmora/share/man/man5/inittab.5"

# Asked for explicitly: sbin/init too.
cmake -S "$source_dir" -B "$scratch/build" -DVELMORA_INSTALL_INIT=ON >/dev/null
cmake --build "$scratch/build" -j4 --target init velmora runlevel shutdown halt velmora-down >/dev/null
DESTDIR="$scratch/with-init" cmake --install "$scratch/build" >/dev/null
expect_file "$scratch/with-init/usr/sbin/init"
# With it the companion commands, their other names and their pages.
for command in runlevel shutdown halt velmora-down; do
  expect_file "$scratch/with-init/usr/sbin/$command"
  expect_file "$scratch/with-init/usr/share/man/man8/$command.8"
done
for pair in telinit:init poweroff:halt reboot:halt; do
  [ "$(readlink "$scratch/with-init/usr/sbin/${pair%%:*}")" = "${pair#*:}" ] || fail "sbin/${pair%%:*} is not a link to ${pair#*:}"
done
cmp -s "$scratch/with-init/usr/sbin/init" "$scratch/build/init" || fail "sbin/init is not the built binary"

# The Debian package.
(cd "$scratch/build" && cpack -G DEB >/dev/null)
deb=$(ls "$scratch"/build/velmora_*.deb)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/sbin/init ./usr/sbin/velmora ./usr/share/man/man8/init.8 ./usr/share/man/man8/velmora.8 \
            ./usr/share/man/man5/inittab.5; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"$'\n'"$contents"
done
[ "$(dpkg-deb --field "$deb" Package)" = velmora ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Maintainer)" = "velmora developers <velmora@localhost>" ] || fail "maintainer"
[ "$(dpkg-deb --field "$deb" Version)" = 2.86 ] || fail "version"

# Unpacked into a scratch root, the tool runs and reads a table.
dpkg-deb -x "$deb" "$scratch/root"
printf 'id:3:initdefault:\nc1:2345:respawn:/sbin/getty tty1\n' > "$scratch/inittab"
out=$("$scratch/root/usr/sbin/velmora" check "$scratch/inittab") || fail "installed velmora check failed: $out"
grep -q 'Every line is accepted' <<<"$out" || fail "installed velmora check said: $out"
man --warnings -l "$scratch/root/usr/share/man/man5/inittab.5" >/dev/null 2>"$scratch/man.err" || fail "man on the installed page"
[ ! -s "$scratch/man.err" ] || fail "man warnings: $(cat "$scratch/man.err")"
echo "check_install: all checks passed"
