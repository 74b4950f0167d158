#!/bin/sh
# Tests of the init-script function library, vars file and init-d-script
# body (stock/lsb/), of packaged init scripts and of the SSH server's
# script, under dash and bash, as root, in a private PID and mount
# namespace where:
#   - the project's files are mounted at the paths that scripts source
#     (whatever the machine has there is hidden: nothing of it is read);
#   - /usr/sbin and /usr/bin show the fixture daemon under the names the
#     scripts start (fixd, cron, dropbear, prometheus-node-exporter), a
#     script that it interprets (fixture-interpreted), and a recording
#     sysctl;
#   - /run, /etc/default, /etc/dropbear and /var/log are empty tmpfs;
#   - /etc/passwd and /etc/group have a user and group prometheus more;
#   - /proc shows only the namespace's processes, so that no scan or
#     signal reaches a process outside.
#   library_test.sh SOURCE_DIR FIXTURE_DAEMON
# shellcheck disable=SC2016 # the snippets are expanded by the shell under test
set -u

fail_setup() { echo "library_test: $*" >&2; exit 1; }

if [ "${LSB_TEST_INSIDE:-}" != 1 ]; then
    [ $# -eq 2 ] || fail_setup "usage: library_test.sh SOURCE_DIR FIXTURE_DAEMON"
    [ "$(id -u)" = 0 ] || fail_setup "must run as root (mount namespace, overlay mounts)"
    for tool in unshare dash bash start-stop-daemon setpriv grep sed nice; do
        command -v "$tool" >/dev/null 2>&1 || fail_setup "$tool is missing"
    done
    [ -x "$2" ] || fail_setup "no fixture daemon at $2"
    scratch=$(mktemp -d) || fail_setup "mktemp"
    LSB_TEST_INSIDE=1 LSB_TEST_SCRATCH=$scratch \
        unshare --mount --pid --fork --mount-proc --propagation private sh "$0" "$@"
    status=$?
    rmdir "$scratch" 2>/dev/null
    exit "$status"
fi

# --- Inside the namespace -----------------------------------------------
[ "$$" = 1 ] || fail_setup "not pid 1 of a new PID namespace"
source_dir=$1
fixture=$2
scratch=$LSB_TEST_SCRATCH
mount -t tmpfs scratch "$scratch" || fail_setup "tmpfs on the scratch folder"

# An overlay over a system folder, whose upper layer is a folder of ours.
overlay() {
    mkdir -p "$scratch/$2/upper" "$scratch/$2/work"
    mount -t overlay "$2" -o "lowerdir=$1,upperdir=$scratch/$2/upper,workdir=$scratch/$2/work" "$1" ||
        fail_setup "overlay over $1"
}

lib=$(readlink -f /lib)
overlay "$lib" lib
mkdir -p "$scratch/lib/upper/lsb" "$scratch/lib/upper/init"
for dir in lsb init; do
    mount -t tmpfs "$dir" "$lib/$dir" || fail_setup "tmpfs on /lib/$dir"
done
cp "$source_dir/stock/lsb/init-functions" /lib/lsb/init-functions
cp "$source_dir/stock/lsb/vars.sh" /lib/init/vars.sh
cp "$source_dir/stock/lsb/init-d-script" /lib/init/init-d-script

sbin=$(readlink -f /usr/sbin)
overlay "$sbin" sbin
for name in fixd cron dropbear; do
    cp "$fixture" "$scratch/sbin/upper/$name"
done
# An interpreted daemon: the kernel runs the fixture with the script's path
# as its second word, and the command name is the script's, cut to the
# kernel's 15 characters.
printf '#!/usr/sbin/fixd\n' >"$scratch/sbin/upper/fixture-interpreted"
# One whose interpreter takes an option, which comes second (as perl -wT).
printf '#!/usr/sbin/fixd -w\n' >"$scratch/sbin/upper/fixd-option"
chmod 0755 "$scratch/sbin/upper/fixture-interpreted" "$scratch/sbin/upper/fixd-option"
bin=$(readlink -f /usr/bin)
if [ "$bin" != "$sbin" ]; then
    overlay "$bin" bin
    cp "$fixture" "$scratch/bin/upper/prometheus-node-exporter"
else
    cp "$fixture" "$scratch/sbin/upper/prometheus-node-exporter"
fi
[ -x /usr/bin/prometheus-node-exporter ] || fail_setup "fixture not visible under /usr/bin"
# sysctl records its arguments and exits with $SYSCTL_STATUS.
printf '#!/bin/sh\necho "sysctl $*" >>/run/sysctl.log\nexit "${SYSCTL_STATUS:-0}"\n' >"$scratch/sbin/upper/sysctl"
chmod 0755 "$scratch/sbin/upper/sysctl"
[ -x /usr/sbin/fixd ] || fail_setup "fixture not visible under /usr/sbin"
for dir in /run /etc/default /etc/dropbear /var/log; do
    if [ -d "$dir" ]; then
        mount -t tmpfs private "$dir" || fail_setup "tmpfs on $dir"
    fi
done
# Checked once /run is the namespace's own: the record goes there.
[ "$(/sbin/sysctl -a; cat /run/sysctl.log; rm -f /run/sysctl.log)" = "sysctl -a" ] || fail_setup "the fixture sysctl is not /sbin/sysctl"
# The user that a packaged script starts its daemon as.
service_uid=64990
for file in passwd group; do
    ! cut -d: -f3 "/etc/$file" | grep -qx "$service_uid" || fail_setup "id $service_uid is taken in /etc/$file"
    cp "/etc/$file" "$scratch/$file"
done
echo "prometheus:x:$service_uid:$service_uid::/nonexistent:/usr/sbin/nologin" >>"$scratch/passwd"
echo "prometheus:x:$service_uid:" >>"$scratch/group"
for file in passwd group; do
    mount --bind "$scratch/$file" "/etc/$file" || fail_setup "bind over /etc/$file"
done
mkdir -p "$scratch/empty"
echo "BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro" >"$scratch/cmdline"
mount --bind "$scratch/cmdline" /proc/cmdline || fail_setup "bind over /proc/cmdline"

# Only the project's files are what the scripts find.
cmp -s /lib/lsb/init-functions "$source_dir/stock/lsb/init-functions" || fail_setup "/lib/lsb/init-functions is not ours"
cmp -s /lib/init/vars.sh "$source_dir/stock/lsb/vars.sh" || fail_setup "/lib/init/vars.sh is not ours"
[ "$(ls -A /lib/lsb)" = init-functions ] || fail_setup "/lib/lsb holds more than our library: $(ls -A /lib/lsb)"
cmp -s /lib/init/init-d-script "$source_dir/stock/lsb/init-d-script" || fail_setup "/lib/init/init-d-script is not ours"
[ "$(ls -A /lib/init)" = "init-d-script
vars.sh" ] || fail_setup "/lib/init holds more than our files: $(ls -A /lib/init)"

checks=0
failures=0
current_shell=
nl='
'

failed() {
    failures=$((failures + 1))
    printf 'FAIL [%s] %s\n' "$current_shell" "$*"
}

# $nobody COMMAND...: runs the command as the unprivileged user nobody
# (as a simple command, so that a process started in the background by it
# is the command's own); as_user: the same as a function.
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
as_user() {
    $nobody "$@"
}

# expect_run NAME STATUS OUTPUT SNIPPET: the snippet, run by the current
# shell after sourcing the library, exits with STATUS and prints OUTPUT
# (standard output and error; compared whole). The output goes to a file,
# not a pipe: a daemon wrongly left with the snippet's streams cannot hold
# the test up. expect_user_run: the same, run as nobody.
expect_run() { run_snippet "" "$@"; }
expect_user_run() { run_snippet as_user "$@"; }
run_snippet() {
    checks=$((checks + 1))
    rm -f "$scratch/output"
    $1 "$current_shell" -c ". /lib/lsb/init-functions; $5" >"$scratch/output" 2>&1 </dev/null
    status=$?
    got=$(cat "$scratch/output")
    if [ "$status" != "$3" ] || [ "$got" != "$4" ]; then
        failed "$2: status $status (want $3), output:$nl$got${nl}want:$nl$4"
    fi
}

# eventually COMMAND...: the command succeeds within 30 seconds, polled
# every tenth of a second (for what a daemon does after its start
# returned). The command must read the state itself each time: a $(...)
# in its words is expanded once.
eventually() {
    ticks=300
    until "$@"; do
        [ "$ticks" -gt 0 ] || return 1
        ticks=$((ticks - 1))
        sleep 0.1
    done
}

# expect NAME CONDITION...: the condition (a command) holds.
expect() {
    checks=$((checks + 1))
    name=$1
    shift
    "$@" || failed "$name: not true: $*"
}

# Ends every fixture daemon that ran and forgets its files.
reset() {
    if [ -r /run/fixture.log ]; then
        # shellcheck disable=SC2013 # pids are words
        for pid in $(sed -n 's/^[^ ]* start pid=\([0-9]*\) .*$/\1/p' /run/fixture.log); do
            kill -KILL "$pid" 2>/dev/null
        done
    fi
    rm -rf /run/* /etc/default/* /etc/dropbear/*
}

starts() { if [ -e /run/fixture.log ]; then grep -c " start " /run/fixture.log; else echo 0; fi; }
starts_are() { [ "$(starts)" = "$1" ]; }
file_is() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
logged() { grep -qx "$1" /run/fixture.log 2>/dev/null; }
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
gone() { ! alive "$1"; }
first_pid() { sed -n 's/^[^ ]* start pid=\([0-9]*\) .*$/\1/p' /run/fixture.log | head -n 1; }
last_pid() { sed -n 's/^[^ ]* start pid=\([0-9]*\) .*$/\1/p' /run/fixture.log | tail -n 1; }
absent() { [ ! -e "$1" ]; }
# has_cmdline PID TEXT: the process's command line, its words joined by
# blanks, is TEXT.
has_cmdline() { [ "$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)" = "$2 " ]; }
# A pid that surely runs nothing now: a child that has been waited for.
dead_pid() { sh -c 'echo $$'; }

# --- The messages ---------------------------------------------------------
messages() {
    expect_run "daemon line ok" 0 "Starting periodic command scheduler: cron ... ok" \
        'log_daemon_msg "Starting periodic command scheduler" "cron"; log_end_msg 0'
    expect_run "daemon line with progress, failed, status kept" 3 "Starting services: a b c ... failed" \
        'log_daemon_msg "Starting services" "a"; log_progress_msg b; log_progress_msg c; log_end_msg 3'
    expect_run "daemon line without a name" 0 "Testing nginx configuration ... ok" \
        'log_daemon_msg "Testing nginx configuration"; log_end_msg 0'
    expect_run "begin and end" 1 "Setting the clock ... failed" \
        'log_begin_msg "Setting the clock"; log_end_msg 1'
    expect_run "action line with a note" 0 "Waiting for /dev to be fully populated ... ok (timeout)" \
        'log_action_begin_msg "Waiting for /dev to be fully populated"; log_action_end_msg 0 timeout'
    expect_run "action line failed" 2 "Configuring network interfaces ... failed" \
        'log_action_begin_msg "Configuring network interfaces"; log_action_end_msg 2'
    expect_run "a message inside an open line ends it; the result repeats the line" 0 \
        "Loading kernel modules${nl}Loading kernel module loop${nl}Loading kernel modules ... ok" \
        'log_action_begin_msg "Loading kernel modules"; log_action_msg "Loading kernel module loop"; log_action_end_msg 0'
    expect_run "a word added after a message broke the line goes only into the repeated line" 0 \
        "Starting services: a${nl}warning: b is slow${nl}Starting services: a b ... ok" \
        'log_daemon_msg "Starting services" a; log_warning_msg "b is slow"; log_progress_msg b; log_end_msg 0'
    expect_run "success, failure and warning messages return 0" 0 \
        "all is well${nl}failed: udev requires a mounted procfs, not started${nl}warning: network swap still mounted" \
        'log_success_msg "all is well" && log_failure_msg "udev requires a mounted procfs, not started" &&
         log_warning_msg "network swap still mounted"'
    expect_run "a script run from an open line starts on a new line" 0 \
        "Restarting SSH server: dropbear${nl}Stopping SSH server: dropbear ... ok" \
        "log_daemon_msg 'Restarting SSH server' dropbear; $current_shell -c '. /lib/lsb/init-functions; log_daemon_msg \"Stopping SSH server\" dropbear; log_end_msg 0'"
    expect_run "an end without an open line adds nothing but its status" 1 \
        "failed: udev requires devtmpfs support, not started" \
        'log_failure_msg "udev requires devtmpfs support, not started"; log_end_msg 1'
    expect_run "init_is_upstart is false" 1 "" 'init_is_upstart'

    # Other packages' hooks are sourced last, in lexical order, and may
    # replace the library's functions; a folder among them is passed over.
    mkdir -p /lib/lsb/init-functions.d/30-folder
    printf 'echo 20 >>/run/hooks\nlog_failure_msg() { echo "hooked: $*"; }\n' >/lib/lsb/init-functions.d/20-second
    printf 'echo 10 >>/run/hooks\n' >/lib/lsb/init-functions.d/10-first
    expect_run "a hook replaces a function, also where the library calls it" 3 "hooked: hi${nl}hooked: fixd is not running" \
        'log_failure_msg hi; status_of_proc -p /run/none.pid /usr/sbin/fixd fixd'
    expect "the hooks ran in order, once" [ "$(cat /run/hooks)" = "10${nl}20" ]
    rm -rf /lib/lsb/init-functions.d /run/hooks
}

# --- The vars file --------------------------------------------------------
vars_case() {
    # vars_case NAME WANT RCS CMDLINE ENV
    checks=$((checks + 1))
    rm -f /etc/default/rcS
    [ -n "$3" ] && printf '%s\n' "$3" >/etc/default/rcS
    printf '%s\n' "$4" >"$scratch/cmdline"
    got=$(env ${5:+"$5"} "$current_shell" -c '. /lib/init/vars.sh; echo "$VERBOSE ${TMPTIME:-unset}"' 2>&1)
    [ "$got" = "$2" ] || failed "vars: $1: got '$got', want '$2'"
}

vars() {
    vars_case "no setting" "no unset" "" "root=/dev/vda1 ro" ""
    vars_case "rcS says yes; its other settings come too" "yes 5" "VERBOSE=yes${nl}TMPTIME=5" "root=/dev/vda1 ro" ""
    vars_case "a quiet boot overrides rcS" "no unset" "VERBOSE=yes" "root=/dev/vda1 ro quiet" ""
    vars_case "quiet is a whole word" "yes unset" "VERBOSE=yes" "root=/dev/vda1 quietly=1" ""
    vars_case "the caller's value overrides both" "yes unset" "VERBOSE=no" "quiet" "VERBOSE=yes"
    vars_case "anything but yes is no" "no unset" "VERBOSE=1" "ro" ""
    echo "BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro" >"$scratch/cmdline"
    rm -f /etc/default/rcS
    # Sourced by a script under "set -eu", it neither stops nor trips it.
    expect_run "vars under set -eu" 0 "no" 'set -eu; . /lib/init/vars.sh; echo "$VERBOSE"'
}

# --- start_daemon, pidofproc, status_of_proc, killproc ----------------------
daemons() {
    reset
    expect_run "start_daemon starts the daemon" 0 "" 'start_daemon -p /run/fixd.pid /usr/sbin/fixd one two'
    pid=$(first_pid)
    expect "the daemon runs" alive "$pid"
    expect "with its arguments" logged "fixd start pid=$pid nice=0 args=one two"
    expect_run "start_daemon refuses a second one" 0 "" 'start_daemon -p /run/fixd.pid /usr/sbin/fixd'
    expect "one start only" [ "$(starts)" = 1 ]
    expect_run "start_daemon finds it without -p, by the default pid file" 0 "" 'start_daemon /usr/sbin/fixd'
    expect "still one start" [ "$(starts)" = 1 ]
    expect_run "pidofproc with the pid file" 0 "$pid" 'pidofproc -p /run/fixd.pid /usr/sbin/fixd'
    expect_run "status_of_proc: running" 0 "fixd is running" 'status_of_proc -p /run/fixd.pid /usr/sbin/fixd fixd'
    expect_run "status_of_proc: the name defaults to the base name" 0 "fixd is running" \
        'status_of_proc /usr/sbin/fixd'
    expect_run "-f starts another one" 0 "" 'FIXTURE_PIDFILE=/run/second.pid start_daemon -f -p /run/fixd.pid /usr/sbin/fixd'
    expect "two starts" [ "$(starts)" = 2 ]

    second=$(last_pid)
    printf '%s %s\n' "$pid" "$second" >/run/both.pid
    expect_run "pidofproc: a pid file of two pids" 0 "$pid $second" 'pidofproc -p /run/both.pid /usr/sbin/fixd'
    for form in HUP -HUP SIGHUP -SIGHUP -1 1; do
        expect_run "killproc with signal $form" 0 "" "killproc -p /run/fixd.pid /usr/sbin/fixd $form"
    done
    expect "six hangups reached the first daemon, none the second" [ "$(grep -c '^fixd hup$' /run/fixture.log)" = 6 ]
    expect "a signal only signals" alive "$pid"
    expect "and leaves the pid file" [ -e /run/fixd.pid ]
    expect_run "killproc with a bad signal" 2 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd -NOSUCH'
    expect_run "killproc with too many words" 2 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd HUP TERM'
    expect_run "killproc of both pids of a pid file" 0 "" 'killproc -p /run/both.pid /usr/sbin/fixd'
    expect "the first is gone" gone "$pid"
    expect "the second is gone" gone "$second"
    expect "both were asked by TERM" [ "$(grep -c '^fixd term$' /run/fixture.log)" = 2 ]

    # The fixture leaves its pid file: killproc removes it.
    reset
    FIXTURE_KEEP_PIDFILE=1 "$current_shell" -c '. /lib/lsb/init-functions; start_daemon -p /run/fixd.pid /usr/sbin/fixd'
    pid=$(first_pid)
    expect_run "killproc stops it" 0 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd'
    expect "by TERM" logged "fixd term"
    expect "it is gone" gone "$pid"
    expect "its pid file removed" absent /run/fixd.pid
    expect_run "killproc of what is not running" 0 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd'
    expect_run "a signal to what is not running" 7 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd HUP'
    expect_run "status_of_proc: not running" 3 "failed: fixd is not running" \
        'status_of_proc -p /run/fixd.pid /usr/sbin/fixd fixd'

    # A daemon that ignores TERM ends by KILL.
    reset
    FIXTURE_IGNORE_TERM=1 "$current_shell" -c '. /lib/lsb/init-functions; start_daemon -p /run/fixd.pid /usr/sbin/fixd'
    pid=$(first_pid)
    expect_run "killproc of a daemon ignoring TERM" 0 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd'
    expect "it is gone" gone "$pid"
    expect "not by TERM" [ "$(grep -c '^fixd term$' /run/fixture.log)" = 0 ]
    expect "its pid file removed" absent /run/fixd.pid

    # Stale pid files: a dead pid, and a live pid of another program.
    reset
    dead=$(dead_pid)
    for stale in "$dead" "1" ""; do
        printf '%s\n' "$stale" >/run/fixd.pid
        expect_run "pidofproc, pid file of '$stale'" 1 "" 'pidofproc -p /run/fixd.pid /usr/sbin/fixd'
        expect_run "status_of_proc, pid file of '$stale'" 1 "failed: fixd is not running but its pid file /run/fixd.pid remains" \
            'status_of_proc -p /run/fixd.pid /usr/sbin/fixd fixd'
        expect_run "killproc removes the stale pid file of '$stale'" 0 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd'
        expect "pid file of '$stale' removed" absent /run/fixd.pid
    done
    expect "pid 1 was not signalled" alive 1
    expect_run "pidofproc, no pid file, nothing runs" 3 "" 'pidofproc /usr/sbin/fixd'

    # No pid file at all: found in /proc, by the executable, also as a
    # bare name; not when the caller names a pid file.
    reset
    FIXTURE_NO_PIDFILE=1 "$current_shell" -c '. /lib/lsb/init-functions; start_daemon /usr/sbin/fixd'
    pid=$(first_pid)
    expect_run "pidofproc scans /proc" 0 "$pid" 'pidofproc /usr/sbin/fixd'
    expect_run "pidofproc by a bare name" 0 "$pid" 'pidofproc fixd'
    expect_run "pidofproc through a link to the program" 0 "$pid" "ln -sf /usr/sbin/fixd $scratch/link; pidofproc $scratch/link"
    expect_run "not another program" 3 "" 'pidofproc /usr/sbin/cron'
    expect_run "a named pid file that is absent: not running" 3 "" 'pidofproc -p /run/none.pid /usr/sbin/fixd'
    expect_run "start_daemon sees the scanned one" 0 "" 'start_daemon /usr/sbin/fixd'
    expect "one start" [ "$(starts)" = 1 ]
    expect_run "start_daemon -p of an absent pid file starts another" 0 "" \
        'FIXTURE_NO_PIDFILE=1 start_daemon -p /run/fixd.pid /usr/sbin/fixd'
    expect "two starts" [ "$(starts)" = 2 ]
    second=$(last_pid)
    expect_run "killproc without a pid file" 0 "" 'killproc /usr/sbin/fixd'
    expect "it is gone" gone "$pid"
    expect "the other too" gone "$second"

    # Other users' processes that name the program are not the daemon: a
    # tail of its file, a program run under its path as first word.
    reset
    $nobody tail /usr/sbin/fixd -f >/dev/null 2>&1 &
    tail_pid=$!
    $nobody bash -c 'exec -a /usr/sbin/fixd sleep 600' &
    named_pid=$!
    expect "the tail runs" eventually has_cmdline "$tail_pid" "tail /usr/sbin/fixd -f"
    expect "the program under the daemon's path runs" eventually has_cmdline "$named_pid" "/usr/sbin/fixd 600"
    expect_run "status_of_proc without a pid file: not running" 3 "failed: fixd is not running" \
        'status_of_proc /usr/sbin/fixd fixd'
    expect_run "pidofproc finds none" 3 "" 'pidofproc /usr/sbin/fixd'
    expect_run "start_daemon starts the daemon" 0 "" 'FIXTURE_NO_PIDFILE=1 start_daemon /usr/sbin/fixd'
    expect "it was started" [ "$(starts)" = 1 ]
    pid=$(first_pid)
    expect_run "pidofproc finds the daemon alone" 0 "$pid" 'pidofproc /usr/sbin/fixd'
    # A user may not read the executable of root's daemon: its command line
    # and command name decide; the user's own processes have theirs read.
    expect_user_run "a user's pidofproc finds root's daemon alone" 0 "$pid" 'pidofproc /usr/sbin/fixd'
    expect_run "killproc without a pid file stops the daemon alone" 0 "" 'killproc /usr/sbin/fixd'
    expect "the daemon is gone" gone "$pid"
    expect "the tail lives" alive "$tail_pid"
    expect "the other program lives" alive "$named_pid"
    expect_run "a signal finds no daemon" 7 "" 'killproc /usr/sbin/fixd HUP'
    kill -KILL "$tail_pid" "$named_pid"
    wait "$tail_pid" "$named_pid" 2>/dev/null

    # An interpreted daemon, whose name is longer than the 15 characters of
    # a command name.
    reset
    FIXTURE_NO_PIDFILE=1 /usr/sbin/fixture-interpreted
    pid=$(first_pid)
    expect_run "pidofproc of an interpreted daemon" 0 "$pid" 'pidofproc /usr/sbin/fixture-interpreted'
    expect_run "status_of_proc of it" 0 "fixture-interpreted is running" 'status_of_proc /usr/sbin/fixture-interpreted'
    expect_run "pidofproc by its name" 0 "$pid" 'pidofproc fixture-interpreted'
    expect_user_run "a user's pidofproc of it" 0 "$pid" 'pidofproc /usr/sbin/fixture-interpreted'
    kill -KILL "$pid"
    # A pid file's process is the daemon by its command name too, whatever
    # its command line says.
    FIXTURE_PIDFILE=/run/option.pid /usr/sbin/fixd-option
    pid=$(last_pid)
    expect_run "status_of_proc of an interpreted daemon by its pid file" 0 "fixd-option is running" \
        'status_of_proc -p /run/option.pid /usr/sbin/fixd-option'
    expect_run "killproc of it by its pid file" 0 "" 'killproc -p /run/option.pid /usr/sbin/fixd-option'
    expect "it is gone" gone "$pid"

    # What cannot be stopped (root's daemon, for a user's killproc) fails
    # once TERM and KILL have had their time.
    reset
    "$current_shell" -c '. /lib/lsb/init-functions; start_daemon -p /run/fixd.pid /usr/sbin/fixd'
    pid=$(first_pid)
    expect_user_run "a user's killproc of root's daemon fails" 1 "" 'killproc -p /run/fixd.pid /usr/sbin/fixd'
    expect "the daemon runs" alive "$pid"

    # An unreadable pid file: status unknown (as a user who may not read it).
    reset
    echo 1 >/run/fixd.pid
    chmod 0600 /run/fixd.pid
    expect_user_run "an unreadable pid file" 4 "failed: fixd: state unknown, cannot read /run/fixd.pid" \
        'status_of_proc -p /run/fixd.pid /usr/sbin/fixd fixd'

    # Scripts under "set -eu" call the functions too.
    reset
    expect_run "the functions under set -eu" 0 \
        "Starting fixture: fixd ... ok${nl}fixd is running${nl}Stopping fixture: fixd ... ok${nl}failed: fixd is not running${nl}status 3" \
        'set -eu; log_daemon_msg "Starting fixture" fixd; log_progress_msg; start_daemon /usr/sbin/fixd; log_end_msg $?
         status_of_proc /usr/sbin/fixd fixd; log_daemon_msg "Stopping fixture" fixd; killproc /usr/sbin/fixd; log_end_msg $?
         status_of_proc /usr/sbin/fixd fixd || echo "status $?"'

    # The errors.
    reset
    expect_run "start_daemon of a missing program" 5 "" 'start_daemon /usr/sbin/no-such-daemon'
    expect_run "start_daemon with a bad option" 2 "" 'start_daemon -x /usr/sbin/fixd'
    expect_run "start_daemon with a bad niceness" 2 "" 'start_daemon -n high /usr/sbin/fixd'
    expect_run "start_daemon without a program" 2 "" 'start_daemon -p /run/fixd.pid'
    expect_run "start_daemon of a daemon that fails" 1 "fixd: failing as asked" 'FIXTURE_FAIL=1 start_daemon /usr/sbin/fixd'
    expect_run "pidofproc without a program" 4 "" 'pidofproc -p /run/fixd.pid'
    expect "nothing started" [ "$(starts)" = 0 ]
    expect_run "start_daemon -n" 0 "" 'start_daemon -n 7 -p /run/fixd.pid /usr/sbin/fixd'
    expect "at that niceness" logged "fixd start pid=$(first_pid) nice=7 args="
    reset
}

# --- A packaged script: Debian 12's cron -----------------------------------
packaged_cron() {
    reset
    script=$source_dir/tests/lsb/packaged/cron
    export FIXTURE_PIDFILE=/run/crond.pid
    expect_run "cron start" 0 "Starting periodic command scheduler: cron ... ok" "$current_shell $script start"
    pid=$(first_pid)
    expect "cron runs" alive "$pid"
    expect_run "cron status" 0 "cron is running" "$current_shell $script status"
    expect_run "cron start again" 0 "Starting periodic command scheduler: cron ... ok" "$current_shell $script start"
    expect "one cron" [ "$(starts)" = 1 ]
    # Each of the two scripts that restart runs in turn ends the line that
    # restart left open: the second finds it ended already, a blank line.
    expect_run "cron restart" 0 \
        "Restarting periodic command scheduler: cron${nl}Stopping periodic command scheduler: cron ... ok${nl}${nl}Starting periodic command scheduler: cron ... ok" \
        "$current_shell $script restart"
    expect "the first one is gone" gone "$pid"
    pid=$(last_pid)
    expect "a new one runs" alive "$pid"
    expect_run "cron stop" 0 "Stopping periodic command scheduler: cron ... ok" "$current_shell $script stop"
    expect "cron is gone" gone "$pid"
    expect_run "cron status when stopped" 3 "failed: cron is not running" "$current_shell $script status"
    expect_run "cron usage" 2 "Usage: /etc/init.d/cron {start|stop|status|restart|reload|force-reload}" "$current_shell $script nonsense"
    unset FIXTURE_PIDFILE
    reset
}

# --- Scripts that source init-d-script ------------------------------------
# Debian 12's procps: its own start and status commands, sysctl as DAEMON.
packaged_procps() {
    reset
    script=$source_dir/tests/lsb/packaged/procps
    expect_run "procps start" 0 "Starting Setting kernel variables: sysctl ... ok" "$current_shell $script start"
    expect "sysctl loaded the settings quietly" [ "$(cat /run/sysctl.log)" = "sysctl -q --system" ]
    expect_run "procps status" 0 "" "$current_shell $script status"
    # Its reload and stop replace the whole action, messages included.
    expect_run "procps reload runs sysctl again" 0 "" "$current_shell $script reload"
    expect "twice" [ "$(grep -c -- '-q --system' /run/sysctl.log)" = 2 ]
    expect_run "procps stop does nothing" 0 "" "$current_shell $script stop"
    expect "sysctl did not run" [ "$(grep -c . /run/sysctl.log)" = 2 ]
    expect_run "procps start, sysctl failing" 1 "Starting Setting kernel variables: sysctl ... failed" \
        "SYSCTL_STATUS=255 $current_shell $script start"
    expect_run "procps usage" 2 "Usage: $script {start|stop|status|restart|try-restart|reload|force-reload}" \
        "$current_shell $script nonsense"
    reset
}

# A wrapper of the DAEMON kind: only settings, the defaults do the rest.
wrapper() {
    # wrapper FILE DAEMON [PIDFILE]
    cat >"$1" <<EOF
#!/bin/sh
if [ true != "\$INIT_D_SCRIPT_SOURCED" ] ; then
    set "\$0" "\$@"; INIT_D_SCRIPT_SOURCED=true . /lib/init/init-d-script
fi
DESC="fixture daemon"
DAEMON=$2
NAME=fixd
PIDFILE=${3:-/run/fixd.pid}
DAEMON_ARGS="one two"
EOF
}

wrapped_daemon() {
    reset
    script=$scratch/fixd-script
    wrapper "$script" /usr/sbin/fixd
    start="Starting fixture daemon: fixd ... ok"
    stop="Stopping fixture daemon: fixd ... ok"
    expect_run "wrapper start" 0 "$start" "$current_shell $script start"
    pid=$(first_pid)
    expect "the daemon runs" alive "$pid"
    expect "with DAEMON_ARGS" logged "fixd start pid=$pid nice=0 args=one two"
    expect_run "wrapper start again" 0 "$start" "$current_shell $script start"
    expect "one start" [ "$(starts)" = 1 ]
    expect_run "wrapper status" 0 "fixd is running" "$current_shell $script status"
    expect_run "wrapper restart" 0 "$stop$nl$start" "$current_shell $script restart"
    expect "the first one is gone" gone "$pid"
    pid=$(last_pid)
    expect "a new one runs" alive "$pid"
    expect_run "wrapper try-restart of a running daemon" 0 "$stop$nl$start" "$current_shell $script try-restart"
    expect "restarted" gone "$pid"
    pid=$(last_pid)
    expect_run "wrapper force-reload without do_reload restarts" 0 "$stop$nl$start" "$current_shell $script force-reload"
    expect "restarted again" gone "$pid"
    pid=$(last_pid)
    expect_run "wrapper stop" 0 "$stop" "$current_shell $script stop"
    expect "the daemon is gone" gone "$pid"
    expect "its pid file removed" absent /run/fixd.pid
    expect_run "wrapper stop when stopped" 0 "$stop" "$current_shell $script stop"
    expect_run "wrapper status when stopped" 3 "failed: fixd is not running" "$current_shell $script status"
    expect_run "wrapper try-restart when stopped" 0 "" "$current_shell $script try-restart"
    expect "four starts in all" [ "$(starts)" = 4 ]
    usage="Usage: $script {start|stop|status|restart|try-restart|force-reload}"
    expect_run "wrapper reload without do_reload" 3 "$usage" "$current_shell $script reload"
    expect_run "wrapper usage" 2 "$usage" "$current_shell $script"
    echo 'DAEMON_ARGS=three' >/etc/default/fixd
    expect_run "wrapper start, settings from /etc/default" 0 "$start" "$current_shell $script start"
    expect "with its arguments" logged "fixd start pid=$(last_pid) nice=0 args=three"
    reset
    # The daemon leaves its pid file behind: stop removes it.
    FIXTURE_KEEP_PIDFILE=1 "$current_shell" "$script" start >/dev/null
    expect_run "wrapper stop, pid file left by the daemon" 0 "$stop" "$current_shell $script stop"
    expect "the stale pid file removed" absent /run/fixd.pid
    # PIDFILE=none: the daemon is found by its program.
    reset
    wrapper "$script" /usr/sbin/fixd none
    expect_run "wrapper without a pid file: start" 0 "$start" "FIXTURE_NO_PIDFILE=1 $current_shell $script start"
    expect_run "wrapper without a pid file: status" 0 "fixd is running" "$current_shell $script status"
    expect_run "wrapper without a pid file: stop" 0 "$stop" "$current_shell $script stop"
    expect "its daemon is gone" gone "$(first_pid)"
    reset
    wrapper "$script" /usr/sbin/fixd
    expect_run "wrapper start of a daemon that fails" 1 "Starting fixture daemon: fixdfixd: failing as asked$nl ... failed" \
        "FIXTURE_FAIL=1 $current_shell $script start"
    wrapper "$script" /usr/sbin/no-such-daemon
    expect_run "wrapper of a removed program" 0 "" "$current_shell $script start"
    # A stop that fails leaves the daemon its pid file.
    reset
    wrapper "$script" /usr/sbin/fixd
    echo 'STOP_ARGS=--retry=TERM/1' >/etc/default/fixd
    FIXTURE_IGNORE_TERM=1 "$current_shell" "$script" start >/dev/null
    expect_run "wrapper stop that fails" 1 "Stopping fixture daemon: fixd ... failed" "$current_shell $script stop"
    expect "the daemon runs" alive "$(first_pid)"
    expect "its pid file stays" [ -e /run/fixd.pid ]
    # A script that names the body as its interpreter.
    reset
    printf '#!/usr/bin/env /lib/init/init-d-script\nDESC="fixture daemon"\nDAEMON=/usr/sbin/fixd\n' >"$script"
    chmod 0755 "$script"
    expect_run "a script interpreted by the body: start" 0 "$start" "$script start"
    expect "its daemon runs" alive "$(first_pid)"
    expect_run "a script interpreted by the body: stop" 0 "$stop" "$script stop"
    expect "its daemon is gone" gone "$(first_pid)"
    # Another package's hook (a supervisor's redirect) sees the script and
    # its action, in either form of script.
    reset
    mkdir -p /lib/lsb/init-functions.d
    printf '[ -z "${__init_d_script_name:-}" ] || { echo "redirected: $__init_d_script_name $1"; exit 0; }\n' \
        >/lib/lsb/init-functions.d/40-redirect
    expect_run "a hook sees a script interpreted by the body" 0 "redirected: $script start" "$script start"
    wrapper "$script" /usr/sbin/fixd
    expect_run "a hook sees a script that sources the body" 0 "redirected: $script stop" "$current_shell $script stop"
    expect "nothing started" [ "$(starts)" = 0 ]
    rm -rf /lib/lsb/init-functions.d
    rm -f "$script"
    reset
}

# Debian 12's prometheus-node-exporter: its own start and stop commands
# (start-stop-daemon starts it as its user, its output in its log file),
# a preparation of its pid file's folder, reload by an alias.
packaged_node_exporter() {
    reset
    script=$source_dir/tests/lsb/packaged/prometheus-node-exporter
    exporter=prometheus-node-exporter
    mkdir -p /var/log/prometheus
    export FIXTURE_FOREGROUND=1 FIXTURE_NO_PIDFILE=1
    expect_run "node exporter start" 0 "Starting Prometheus exporter for machine metrics: $exporter ... ok" \
        "$current_shell $script start"
    expect "it started" eventually starts_are 1
    pid=$(first_pid)
    expect "its pid file is made" [ "$(cat "/run/prometheus/$exporter.pid")" = "$pid" ]
    expect "it runs as its user" [ "$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*$/\1/p' "/proc/$pid/status")" = "$service_uid" ]
    expect "its output is in its log file" eventually file_is "/var/log/prometheus/$exporter.log" "$exporter running"
    expect_run "node exporter start again" 0 "Starting Prometheus exporter for machine metrics: $exporter ... ok" \
        "$current_shell $script start"
    expect_run "node exporter status" 0 "$exporter is running" "$current_shell $script status"
    expect_run "node exporter reload" 0 "Reloading Prometheus exporter for machine metrics: $exporter ... ok" \
        "$current_shell $script reload"
    expect "USR1 reached it" eventually logged "$exporter usr1"
    expect_run "node exporter stop" 0 "Stopping Prometheus exporter for machine metrics: $exporter ... ok" \
        "$current_shell $script stop"
    expect "it is gone" gone "$pid"
    expect "its pid file removed" absent "/run/prometheus/$exporter.pid"
    expect "one start in all" [ "$(starts)" = 1 ]
    expect_run "node exporter status when stopped" 3 "failed: $exporter is not running" "$current_shell $script status"
    unset FIXTURE_FOREGROUND FIXTURE_NO_PIDFILE
    rm -rf /var/log/prometheus
    reset
}

# --- The SSH server's script ----------------------------------------------
dropbear_script() {
    reset
    script=$source_dir/tools/disk-files/dropbear
    expect_run "dropbear start" 0 "Starting SSH server: dropbear ... ok" "$current_shell $script start"
    pid=$(first_pid)
    expect "dropbear runs" alive "$pid"
    expect "with its options" logged "dropbear start pid=$pid nice=0 args=-R -p 22 -P /run/dropbear.pid"
    expect "its key folder" [ -d /etc/dropbear ]
    expect_run "dropbear status" 0 "dropbear is running" "$current_shell $script status"
    expect_run "dropbear start again" 0 "Starting SSH server: dropbear ... ok" "$current_shell $script start"
    expect "one dropbear" [ "$(starts)" = 1 ]
    expect_run "dropbear restart" 0 "Restarting SSH server: dropbear ... ok" "$current_shell $script restart"
    expect "the first one is gone" gone "$pid"
    pid=$(last_pid)
    expect "a new one runs" alive "$pid"
    expect_run "dropbear stop" 0 "Stopping SSH server: dropbear ... ok" "$current_shell $script stop"
    expect "dropbear is gone" gone "$pid"
    expect "its pid file removed" absent /run/dropbear.pid
    expect_run "dropbear stop when stopped" 0 "Stopping SSH server: dropbear ... ok" "$current_shell $script stop"
    expect_run "dropbear status when stopped" 3 "failed: dropbear is not running" "$current_shell $script status"
    printf 'DROPBEAR_PORT=2222\nDROPBEAR_EXTRA_ARGS="-w -s"\n' >/etc/default/dropbear
    expect_run "dropbear start, settings from /etc/default" 0 "Starting SSH server: dropbear ... ok" "$current_shell $script start"
    expect "with the port and extra options" logged "dropbear start pid=$(last_pid) nice=0 args=-R -p 2222 -P /run/dropbear.pid -w -s"
    reset
    echo NO_START=1 >/etc/default/dropbear
    expect_run "dropbear disabled" 0 \
        "Starting SSH server: dropbear${nl}warning: dropbear is disabled by NO_START in /etc/default/dropbear${nl}Starting SSH server: dropbear ... ok" \
        "$current_shell $script start"
    expect "nothing started" [ "$(starts)" = 0 ]
    expect_run "dropbear usage" 2 "Usage: /etc/init.d/dropbear {start|stop|restart|force-reload|status}" "$current_shell $script reload"
    reset
}

for current_shell in dash bash; do
    messages
    vars
    daemons
    packaged_cron
    packaged_procps
    wrapped_daemon
    packaged_node_exporter
    dropbear_script
done

echo "library_test: $checks checks under dash and bash, $failures failed"
[ "$failures" = 0 ]
