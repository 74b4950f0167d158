#!/usr/bin/env bash
# Installs velmora from a scratch build of the sources into scratch roots:
# by default the admin tool and the manual pages and no sbin/init; with
# VELMORA_INSTALL_INIT=ON pid 1, its commands and the stock files too.
# Then the Debian packages: the plain one (velmora, the admin tool) and the
# replacing one (velmora-init), their contents and fields, lintian on both,
# and dpkg itself installing them into a scratch root whose dpkg database
# already holds another init's package: the diversions are made, that
# package's files live on beside velmora's (also when its upgrade moves
# them to /usr/sbin), and removal gives them back.
#   check_install.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"

fail() { echo "check_install: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
for tool in dpkg dpkg-deb dpkg-divert lintian gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/setup installs it)"
done

# The paths another init's package owns: the commands in /sbin and their
# manual pages.
commands=(init telinit runlevel shutdown halt poweroff reboot)
manuals=(man8/init.8.gz man8/telinit.8.gz man8/runlevel.8.gz man8/shutdown.8.gz man8/halt.8.gz
         man8/poweroff.8.gz man8/reboot.8.gz man5/inittab.5.gz)

build() {
  cmake --build "$scratch/build" -j4 >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "build failed"; }
}

cmake -S "$source_dir" -B "$scratch/build" -G Ninja -DVELMORA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
build

# Default: no pid-1 binary; manual pages compressed.
DESTDIR="$scratch/default" cmake --install "$scratch/build" >/dev/null
expect_file "$scratch/default/usr/sbin/velmora"
expect_file "$scratch/default/usr/share/man/man8/init.8.gz"
expect_file "$scratch/default/usr/share/man/man8/velmora.8.gz"
expect_file "$scratch/default/usr/share/man/man5/inittab.5.gz"
for dir in "$scratch/default/usr/sbin" "$scratch/default/sbin"; do
  for c in init shutdown halt velmora-down; do
    [ ! -e "$dir/$c" ] || fail "$dir/$c installed without VELMORA_INSTALL_INIT"
  done
done
[ ! -e "$scratch/default/etc/inittab" ] || fail "stock table installed without VELMORA_INSTALL_INIT"
[ -x "$scratch/default/usr/sbin/velmora" ] || fail "velmora is not executable"
cmp -s <(gzip -dc "$scratch/default/usr/share/man/man5/inittab.5.gz") "$scratch/build/man/inittab.5" ||
  fail "installed inittab.5.gz is not the built man/inittab.5"
! gzip -dc "$scratch/default/usr/share/man/man5/inittab.5.gz" | grep -q '@VERSION@' ||
  fail "installed inittab.5.gz still holds @VERSION@"

# The prefix is honoured.
DESTDIR="$scratch/local" cmake --install "$scratch/build" --prefix /opt/velmora >/dev/null
expect_file "$scratch/local/opt/velmora/sbin/velmora"
expect_file "$scratch/local/opt/velmora/share/man/man5/inittab.5.gz"

# The plain package alone: the admin tool, nothing another package owns.
(cd "$scratch/build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
debs=$(cd "$scratch/build" && ls ./*.deb)
[ "$debs" = "./velmora_2.86_$(dpkg --print-architecture).deb" ] || fail "plain build made: $debs"
rm -f "$scratch"/build/*.deb

# Asked for explicitly: pid 1 as /sbin/init (the kernel's path, whatever
# the prefix), the commands in /sbin, the stock files.
cmake -S "$source_dir" -B "$scratch/build" -DVELMORA_INSTALL_INIT=ON >/dev/null
build
DESTDIR="$scratch/with-init" cmake --install "$scratch/build" >/dev/null
cmp -s "$scratch/with-init/sbin/init" "$scratch/build/init" || fail "sbin/init is not the built binary"
cmp -s "$scratch/with-init/etc/inittab" "$source_dir/stock/inittab" || fail "/etc/inittab is not stock/inittab"
[ -x "$scratch/with-init/lib/velmora/boot" ] || fail "/lib/velmora/boot missing or not executable"
[ -x "$scratch/with-init/lib/velmora/serial-getty" ] || fail "/lib/velmora/serial-getty missing"
for file in init-functions vars.sh init-d-script; do
  cmp -s "$scratch/with-init/lib/velmora/lsb/$file" "$source_dir/stock/lsb/$file" || fail "/lib/velmora/lsb/$file is not stock/lsb/$file"
done
# Thin scripts name init-d-script as their interpreter.
[ -x "$scratch/with-init/lib/velmora/lsb/init-d-script" ] || fail "/lib/velmora/lsb/init-d-script is not executable"
for path in /lib/lsb /lib/init; do
  [ ! -e "$scratch/with-init$path" ] || fail "$path installed: a package of the distribution owns it"
done
for c in "${commands[@]}" velmora-down; do
  [ -x "$scratch/with-init/sbin/$c" ] || fail "/sbin/$c is not installed"
done
for pair in telinit:init poweroff:halt reboot:halt; do
  [ "$(readlink "$scratch/with-init/sbin/${pair%%:*}")" = "${pair#*:}" ] || fail "/sbin/${pair%%:*} is not a link to ${pair#*:}"
  [ "$(readlink "$scratch/with-init/usr/share/man/man8/${pair%%:*}.8.gz")" = "${pair#*:}.8.gz" ] ||
    fail "man8/${pair%%:*}.8.gz is not a link to ${pair#*:}.8.gz"
done
for page in runlevel shutdown halt velmora-down; do
  expect_file "$scratch/with-init/usr/share/man/man8/$page.8.gz"
done
# Every program the stock table names is one that the package installs
# (or a system program of util-linux).
while IFS=: read -r id _ _ command; do
  case $id in ''|'#'*) continue ;; esac
  program=${command%% *}
  [ -n "$program" ] || continue
  case $program in /sbin/agetty|/sbin/sulogin) continue ;; esac
  [ -x "$scratch/with-init$program" ] || fail "the stock table runs $program, which is not installed"
done <"$source_dir/stock/inittab"

# The Debian packages of that build.
(cd "$scratch/build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
arch=$(dpkg --print-architecture)
plain=$scratch/build/velmora_2.86_$arch.deb
replacing=$scratch/build/velmora-init_2.86_$arch.deb
expect_file "$plain"
expect_file "$replacing"

contents=$(dpkg-deb --contents "$plain")
# The runner is the admin tool's package's, so that a removal of the
# replacing one leaves it for the way down of that boot.
for path in ./usr/sbin/velmora ./usr/share/man/man8/velmora.8.gz ./usr/share/doc/velmora/copyright \
            ./usr/share/doc/velmora/changelog.gz ./sbin/velmora-rc ./usr/share/man/man8/velmora-rc.8.gz; do
  grep -q " $path\$" <<<"$contents" || fail "velmora lacks $path"$'\n'"$contents"
done
! grep -qE ' \./(s?bin/init|etc/|usr/share/man/man8/init\.8)' <<<"$contents" || fail "velmora holds files of the replacing package"$'\n'"$contents"
[ "$(dpkg-deb --field "$plain" Package)" = velmora ] || fail "package name"
[ "$(dpkg-deb --field "$plain" Version)" = 2.86 ] || fail "version"
[ "$(dpkg-deb --field "$plain" Replaces)" = "velmora-init (<= 2.86)" ] ||
  fail "velmora replaces: $(dpkg-deb --field "$plain" Replaces)"

contents=$(dpkg-deb --contents "$replacing")
for path in ./etc/inittab ./etc/velmora/facilities \
            ./lib/velmora/boot ./lib/velmora/serial-getty ./sbin/velmora-down \
            ./lib/velmora/lsb/init-functions ./lib/velmora/lsb/vars.sh ./lib/velmora/lsb/init-d-script ./usr/share/man/man7/velmora-lsb.7.gz \
            ./usr/share/doc/velmora-init/copyright ./usr/share/doc/velmora-init/changelog.gz; do
  grep -q " $path\$" <<<"$contents" || fail "velmora-init lacks $path"$'\n'"$contents"
done
grep -qE '^-rwxr-xr-x .* \./lib/velmora/lsb/init-d-script$' <<<"$contents" || fail "velmora-init's init-d-script is not executable"$'\n'"$contents"
for c in "${commands[@]}"; do
  grep -qE " \./sbin/$c( -> .*)?\$" <<<"$contents" || fail "velmora-init lacks ./sbin/$c"$'\n'"$contents"
done
for m in "${manuals[@]}"; do
  grep -qE " \./usr/share/man/$m( -> .*)?\$" <<<"$contents" || fail "velmora-init lacks $m"
done
! grep -qE ' \./usr/share/man/.*\.[0-9]$' <<<"$contents" || fail "uncompressed manual pages"$'\n'"$contents"
! grep -qE ' \./(sbin/velmora-rc|usr/share/man/man8/velmora-rc\.8\.gz)$' <<<"$contents" ||
  fail "velmora-init holds the runner, which is velmora's"$'\n'"$contents"
# Each dependency is one that a file or script of the package needs: the
# static pid 1 and commands none of a library; the admin tool those of the
# libraries it is linked with, found by dpkg-shlibdeps.
# What each package's files need: the admin tool's and the runner's shared
# libraries for the plain one, the admin tool at this version and mount for
# the replacing one, whose programs are static.
depends_names() { dpkg-deb --field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' '; }
version=$(dpkg-deb --field "$replacing" Version)
dpkg-deb --field "$replacing" Depends | grep -q "velmora (= $version)" ||
  fail "velmora-init does not depend on velmora at its own version: $(dpkg-deb --field "$replacing" Depends)"
[ "$(depends_names "$replacing")" = "mount velmora " ] ||
  fail "velmora-init depends on: $(dpkg-deb --field "$replacing" Depends)"
[ "$(depends_names "$plain")" = "libc6 libgcc-s1 libstdc++6 " ] || fail "velmora depends on: $(dpkg-deb --field "$plain" Depends)"
dpkg-deb --ctrl-tarfile "$replacing" | tar -xO ./conffiles | grep -qx /etc/inittab || fail "/etc/inittab is no conffile"
dpkg-deb --ctrl-tarfile "$replacing" | tar -xO ./conffiles | grep -qx /etc/velmora/facilities ||
  fail "/etc/velmora/facilities is no conffile"
for deb in "$plain" "$replacing"; do
  maintainer=$(dpkg-deb --field "$deb" Maintainer)
  ! grep -q localhost <<<"$maintainer" || fail "maintainer on localhost: $maintainer"
done

# lintian: no error and no warning on either package.
lintian --fail-on error,warning --tag-display-limit 0 "$plain" "$replacing" >"$scratch/lintian.out" 2>&1 ||
  fail "lintian: $(cat "$scratch/lintian.out")"

# A root with a merged /usr and a dpkg database, as a Debian 12 system has.
# Maintainer scripts run outside a chroot with DPKG_ROOT set, as dpkg runs
# them for such roots.
root=$scratch/root
mkdir -p "$root"/usr/{bin,sbin,lib} "$root"/etc "$root"/tmp "$root"/var/lib/dpkg/{info,updates,triggers,alternatives}
ln -s usr/bin "$root/bin"; ln -s usr/sbin "$root/sbin"; ln -s usr/lib "$root/lib"
: >"$root/var/lib/dpkg/status"
dpkg_in_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }

# Another init: a package that owns every path of the commands and pages.
other=$scratch/other-init
mkdir -p "$other/DEBIAN" "$other/sbin" "$other/usr/share/man/man8" "$other/usr/share/man/man5"
printf 'Package: other-init\nVersion: 1\nArchitecture: all\nMaintainer: Test <test@example.org>\nDescription: another init\n' \
  >"$other/DEBIAN/control"
for c in "${commands[@]}"; do printf '#!/bin/sh\necho other %s\n' "$c" >"$other/sbin/$c"; chmod 0755 "$other/sbin/$c"; done
for m in "${manuals[@]}"; do echo "other $m" | gzip -9n >"$other/usr/share/man/$m"; done
dpkg-deb --build --root-owner-group "$other" "$scratch/other-init.deb" >/dev/null
dpkg_in_root -i "$scratch/other-init.deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "other-init"; }

# Paths as they are in the root, seen through its /sbin link, each with
# where its diversion puts another package's file; the merged-/usr alias
# of each command is diverted to a name of its own, so that the two
# diverted names are never one file.
diverted_paths() {
  for c in "${commands[@]}"; do echo "/sbin/$c /sbin/$c.distrib"; echo "/usr/sbin/$c /usr/sbin/$c.distrib-usr"; done
  for m in "${manuals[@]}"; do echo "/usr/share/man/$m /usr/share/man/$m.distrib"; done
}
diversions() { dpkg-divert --root="$root" --list 'velmora-init' 2>/dev/null | sort; }

# Two systemd services enabled in the root without an init script: the
# postinst makes an init script for the simple one, linked by update-rc.d,
# and lists the other with its reason.
units=$root/usr/lib/systemd/system
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$units" "$wants"
printf '[Service]\nType=notify\nExecStart=/usr/sbin/rsyslogd -n -iNONE\n[Install]\nWantedBy=multi-user.target\n' \
  >"$units/rsyslog.service"
printf '[Service]\nType=forking\nExecStart=/usr/sbin/oldd --daemon\n' >"$units/oldd.service"
ln -s /lib/systemd/system/rsyslog.service /lib/systemd/system/oldd.service "$wants/"

dpkg_in_root -i "$plain" "$replacing" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "installing the packages"; }
grep -q "velmora-init: installed into $root" "$scratch/dpkg.log" || fail "postinst said: $(cat "$scratch/dpkg.log")"
for said in '^velmora-init: /etc/init.d/rsyslog now starts the service of its unit$' \
            '^# 0 with a table line, 1 left out$' '^#   oldd.service: .*forking' '^#   rsyslog.service: /etc/init.d/rsyslog$'; do
  grep -q -- "$said" "$scratch/dpkg.log" || fail "postinst did not say $said: $(cat "$scratch/dpkg.log")"
done
grep -q '^exec /usr/sbin/velmora keep-unit rsyslog.service "\$@"$' "$root/etc/init.d/rsyslog" ||
  fail "no script made for rsyslog: $(cat "$root/etc/init.d/rsyslog")"
[ -L "$root/etc/rc2.d/S01rsyslog" ] && [ -L "$root/etc/rc0.d/K01rsyslog" ] ||
  fail "update-rc.d did not link rsyslog: $(ls "$root"/etc/rc?.d)"
while read -r path target; do
  dpkg-divert --root="$root" --list "$path" | grep -qx "diversion of $path to $target by velmora-init" ||
    fail "no diversion of $path: $(diversions)"
  case $path in
    /usr/sbin/*) [ ! -e "$root$target" ] || fail "$target exists, though other-init ships no $path" ;;
    *) [ -e "$root$target" ] || fail "other-init's $path was not moved to $target" ;;
  esac
done < <(diverted_paths)
[ "$(diversions | wc -l)" -eq "$(diverted_paths | wc -l)" ] || fail "diversions other than those expected: $(diversions)"
grep -qx 'echo other shutdown' "$root/sbin/shutdown.distrib" || fail "other-init's shutdown is not kept"
dpkg-deb -x "$replacing" "$scratch/unpacked"
cmp -s "$root/sbin/init" "$scratch/unpacked/sbin/init" || fail "/sbin/init is not velmora's"
cmp -s "$root/etc/inittab" "$source_dir/stock/inittab" || fail "/etc/inittab is not the stock table"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}\n' velmora-init | grep -q '/etc/inittab ' ||
  fail "/etc/inittab is not a registered conffile"
# dpkg knows the files as other-init's, where they now are.
dpkg-query --admindir="$root/var/lib/dpkg" -S /sbin/init | grep -q 'diversion by velmora-init from: /sbin/init' ||
  fail "dpkg-query -S /sbin/init: $(dpkg-query --admindir="$root/var/lib/dpkg" -S /sbin/init 2>&1)"

# The installed tool reads the installed table.
out=$("$root/usr/sbin/velmora" check "$root/etc/inittab") || fail "installed velmora check failed: $out"
grep -q 'Every line is accepted' <<<"$out" || fail "installed velmora check said: $out"
man --warnings -l "$root/usr/share/man/man5/inittab.5.gz" >/dev/null 2>"$scratch/man.err" || fail "man on the installed page"
[ ! -s "$scratch/man.err" ] || fail "man warnings: $(cat "$scratch/man.err")"

# An upgrade (the same version again) keeps the diversions as they are,
# and puts /sbin/init in as a new file renamed over the old one: a running
# pid 1 keeps the program it runs (the old inode) until it re-executes.
before=$(diversions)
inode=$(stat -c %i "$root/sbin/init")
dpkg_in_root -i "$replacing" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "reinstalling velmora-init"; }
[ "$(diversions)" = "$before" ] || fail "diversions changed by an upgrade: $(diversions)"
cmp -s "$root/sbin/init" "$scratch/unpacked/sbin/init" || fail "/sbin/init after the upgrade"
[ "$(stat -c %i "$root/sbin/init")" != "$inode" ] || fail "the upgrade wrote into /sbin/init instead of replacing it"

# other-init's upgrade moves init and halt to /usr/sbin, as packages do
# under a merged /usr: dpkg takes them for new paths, whose diversions
# keep them from replacing velmora's files; the old /sbin names it drops
# are diverted to other files than the new ones, which stay.
other2=$scratch/other-init-2
mkdir -p "$other2/DEBIAN" "$other2/sbin" "$other2/usr/sbin"
sed 's/^Version: 1$/Version: 2/' "$other/DEBIAN/control" >"$other2/DEBIAN/control"
cp -a "$other/usr" "$other2/"
for c in "${commands[@]}"; do
  case $c in init | halt) dir=usr/sbin ;; *) dir=sbin ;; esac
  printf '#!/bin/sh\necho other-2 %s\n' "$c" >"$other2/$dir/$c"
  chmod 0755 "$other2/$dir/$c"
done
dpkg-deb --build --root-owner-group "$other2" "$scratch/other-init-2.deb" >/dev/null
dpkg_in_root -i "$scratch/other-init-2.deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "upgrading other-init"; }
for c in init halt shutdown; do
  cmp -s "$root/sbin/$c" "$scratch/unpacked/sbin/$c" || fail "other-init's upgrade replaced velmora's /sbin/$c"
  case $c in init | halt) kept=/usr/sbin/$c.distrib-usr ;; *) kept=/sbin/$c.distrib ;; esac
  grep -qx "echo other-2 $c" "$root$kept" || fail "other-init's upgraded $c is not kept as $kept"
done
dpkg-query --admindir="$root/var/lib/dpkg" -S /usr/sbin/init | grep -q 'diversion by velmora-init from: /usr/sbin/init' ||
  fail "dpkg-query -S /usr/sbin/init: $(dpkg-query --admindir="$root/var/lib/dpkg" -S /usr/sbin/init 2>&1)"

# Removal: velmora's files go, the diversions are undone, other-init's
# files are back at their paths; the admin's table stays until a purge.
dpkg_in_root -r velmora-init >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "removing velmora-init"; }
[ -z "$(diversions)" ] || fail "diversions left after removal: $(diversions)"
while read -r path target; do
  [ ! -e "$root$target" ] || fail "$target left after removal"
  [ -e "$root$path" ] || fail "other-init's $path not given back"
done < <(diverted_paths)
for c in "${commands[@]}"; do
  grep -qx "echo other-2 $c" "$root/sbin/$c" || fail "/sbin/$c is not other-init's after removal: $(cat "$root/sbin/$c")"
done
[ -e "$root/etc/inittab" ] || fail "removal took /etc/inittab (a conffile stays until purge)"
[ ! -e "$root/lib/velmora/boot" ] || fail "/lib/velmora/boot left after removal"
dpkg_in_root --purge velmora-init >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "purging velmora-init"; }
[ ! -e "$root/etc/inittab" ] || fail "purge left /etc/inittab"
dpkg-query --admindir="$root/var/lib/dpkg" -S /usr/sbin/init | grep -qx 'other-init: /usr/sbin/init' ||
  fail "/usr/sbin/init not other-init's in dpkg"
{ [ -x "$root/sbin/init" ] && [ -x "$root/sbin/halt" ]; } || fail "other-init's init or halt gone after the purge"

# Installed over the other init's package as it is now (init and halt in
# /usr/sbin): the file at each name goes to that name's diversion, where
# dpkg expects it, and comes back on removal.
dpkg_in_root -i "$replacing" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "velmora-init over other-init 2"; }
cmp -s "$root/sbin/init" "$scratch/unpacked/sbin/init" || fail "/sbin/init over other-init 2"
for kept in /usr/sbin/init.distrib-usr /usr/sbin/halt.distrib-usr /sbin/shutdown.distrib; do
  [ -e "$root$kept" ] || fail "other-init 2's file is not at $kept: $(ls "$root/usr/sbin")"
done
[ ! -e "$root/sbin/init.distrib" ] || fail "other-init 2's /usr/sbin/init went to /sbin/init.distrib"
dpkg_in_root --purge velmora-init >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "purging velmora-init again"; }
for c in "${commands[@]}"; do
  grep -qx "echo other-2 $c" "$root/sbin/$c" || fail "/sbin/$c is not other-init's after the second removal"
done

# Alone on a root with no other init: diversions without files to move, a
# warning on removal that no init is left, nothing left behind. With no
# enabled service left without a script, the postinst lists none.
dpkg_in_root --purge other-init >/dev/null 2>&1 || fail "purging other-init"
rm "$wants"/*.service
dpkg_in_root -i "$replacing" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "velmora-init alone"; }
! grep -q 'no init script' "$scratch/dpkg.log" || fail "postinst listed services of an empty unit tree: $(cat "$scratch/dpkg.log")"
cmp -s "$root/sbin/init" "$scratch/unpacked/sbin/init" || fail "/sbin/init of velmora-init alone"
dpkg_in_root -r velmora-init >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "removing velmora-init alone"; }
grep -q 'there is no /sbin/init' "$scratch/dpkg.log" || fail "no warning that no init is left: $(cat "$scratch/dpkg.log")"
[ -z "$(diversions)" ] || fail "diversions left: $(diversions)"
{ [ ! -e "$root/sbin/init" ] && [ ! -e "$root/sbin/init.distrib" ]; } || fail "files left in /sbin"

echo "check_install: all checks passed"
