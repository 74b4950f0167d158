// The stock files that the replacing package installs: the table passes the
// admin tool's check, the scripts pass the shell's parser and shellcheck,
// and the boot script runs in a private mount, UTS and network namespace
// over a scratch root (a read-only tmpfs, as a root file system is at
// boot), with stand-ins for fsck, modprobe, sulogin and reboot on PATH, and
// for mount where a file system of the kernel's has one superblock shared
// with the host (a new cgroup2 mount sets the host's hierarchy's flags, one
// of debugfs its mode): those get a tmpfs at their point.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"

namespace {

const std::string STOCK = VELMORA_STOCK_DIR;
// The replacing package's maintainer scripts, as the build made them.
const std::string CONTROL = VELMORA_CONTROL_DIR;

struct command_result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;
};

command_result run_command(const std::string &command) {
    command_result result;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

bool have_program(const std::string &name) {
    return run_command("command -v " + name).status == 0;
}

// Where `piece` first stands in `text`, or npos.
size_t at(const std::string &text, const std::string &piece) { return text.find(piece); }

// A scratch directory that goes away with the test.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        char name[] = "/tmp/velmora-stock-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~scratch_dir() {
        if (!path.empty()) run_command("rm -rf '" + path + "'");
    }
};

// How one run of the boot script is set up.
struct boot_setup {
    int fsck_status = 0;     // what the fsck stand-in exits with for the root
    bool root_pass = true;   // fstab gives the root a check pass; else its line lacks the last two fields
    bool root_readonly = true;
    int srv_status = 0;      // what it exits with for /srv (pass 2 in fstab)
    bool hanging_dropin = false;  // a drop-in that never ends, with a 1 s limit
};

// The driver: makes the scratch root a tmpfs inside the private namespace,
// fills it, mounts it read-only, runs the boot script over it, then prints
// what a test looks at after the marker line. The outer timeout turns a
// boot that never ends into a failure.
const char DRIVER[] = R"SH(
set -u
R=$1
FAKES=$2
mount -t tmpfs tmpfs "$R" || exit 90
mkdir -p "$R/proc" "$R/sys" "$R/dev" "$R/run" "$R/var/log" "$R/etc/velmora/boot.d" \
         "$R/mnt/extra" "$R/mnt/short" "$R/mnt/net" "$R/mnt/na" "$R/srv" \
         "$R/tmp/lost+found" "$R/tmp/dir/deeper" "$R/tmp/mnt" "$R/tmp/keep/inner"
ln -s ../run "$R/var/run"
# A tmpfs stands in for devtmpfs, which is the host's /dev; message queues
# are mounted already, as an initramfs may have.
mount -t tmpfs -o mode=0755 tmpfs "$R/dev" || exit 91
mkdir "$R/dev/mqueue" && mount -t tmpfs tmpfs "$R/dev/mqueue" || exit 92
touch "$R/tmp/file" "$R/tmp/.hidden" "$R/tmp/dir/deeper/f" "$R/tmp/keep/note"
echo stockhost > "$R/etc/hostname"
printf '# modules\n\nloop max_loop=8\nbroken_module\n' > "$R/etc/modules"
{
  printf '# / was on /dev/olddisk during installation\n'
  if [ "$ROOT_PASS" = yes ]; then
    printf '/dev/rootdisk / ext4 defaults 0 1\n'
  else
    printf '/dev/rootdisk / ext4 defaults\n'
  fi
  printf 'shortdisk %s/mnt/short tmpfs defaults\n' "$R"
  printf 'tmpfs %s/mnt/extra tmpfs defaults 0 0\n' "$R"
  printf 'srvdisk %s/srv tmpfs defaults 0 2\n' "$R"
  printf 'netdisk:/x %s/mnt/net nfs _netdev 0 2\n' "$R"
  printf 'nadisk %s/mnt/na tmpfs noauto 0 2\n' "$R"
  printf 'tmpfs %s/tmp/mnt tmpfs defaults 0 0\n' "$R"
  printf 'tmpfs %s/tmp/keep/inner tmpfs defaults 0 0\n' "$R"
} > "$R/etc/fstab"
d=$R/etc/velmora/boot.d
printf 'echo "dropin a.sh"\n' > "$d/a.sh"
printf 'echo "dropin B.sh"\n' > "$d/B.sh"
printf 'echo "dropin 2-b.sh"; exit 7\n' > "$d/2-b.sh"
printf 'echo "dropin 10-a.sh host=$(uname -n) lo=$(ip -o link show lo | cut -d"<" -f2 | cut -d">" -f1)"\n' > "$d/10-a.sh"
printf 'echo "dropin not-a-dropin"\n' > "$d/README"
if [ "$HANG" = yes ]; then
  printf 'trap "" TERM; echo "dropin 5-hang.sh"; sleep 60; echo "dropin 5-hang.sh woke"\n' > "$d/5-hang.sh"
  VELMORA_DROPIN_TIMEOUT=1
  export VELMORA_DROPIN_TIMEOUT
fi
[ "$ROOT_READONLY" = yes ] && mount -o remount,ro "$R"
PATH=$FAKES:$PATH VELMORA_BOOT_ROOT=$R timeout 120 sh "$BOOT"
echo "exit=$?"
echo "--- after"
stat -c 'utmp %U:%G %a' "$R/run/utmp"
stat -c 'wtmp %U:%G %a' "$R/var/log/wtmp"
echo "tmp: $(cd "$R/tmp" && ls -A | tr '\n' ' ')"
echo "tmp/keep: $(cd "$R/tmp/keep" && ls -A | tr '\n' ' ')"
grep -q " $R/mnt/extra " /proc/self/mounts && echo "fstab mount: yes"
grep -q " $R/mnt/short " /proc/self/mounts && echo "short fstab line mount: yes"
grep -q " $R/srv " /proc/self/mounts && echo "srv mount: yes"
echo "root: $(grep " $R " /proc/self/mounts | cut -d' ' -f4 | cut -d, -f1)"
while read -r _ point type _; do
  case $point in "$R"/*) echo "mounted ${point#"$R"} $type" ;; esac
done < /proc/self/mounts
cat "$FAKES/calls" 2>/dev/null
)SH";

// The file systems of the kernel's that the boot script mounts where the
// kernel offers them, and whether the mount stand-in takes the mount.
struct api_mount {
    const char *type, *point, *options;
    bool stand_in;
};
const api_mount API_MOUNTS[] = {
    {"securityfs", "/sys/kernel/security", "nosuid,nodev,noexec", true},
    {"cgroup2", "/sys/fs/cgroup", "nosuid,nodev,noexec", true},
    {"pstore", "/sys/fs/pstore", "nosuid,nodev,noexec", true},
    {"bpf", "/sys/fs/bpf", "nosuid,nodev,noexec,mode=0700", false},
    {"efivarfs", "/sys/firmware/efi/efivars", "nosuid,nodev,noexec", true},
    {"debugfs", "/sys/kernel/debug", "nosuid,nodev,noexec", true},
    {"tracefs", "/sys/kernel/tracing", "nosuid,nodev,noexec", true},
    {"configfs", "/sys/kernel/config", "nosuid,nodev,noexec", true},
    {"fusectl", "/sys/fs/fuse/connections", "nosuid,nodev,noexec", true},
    {"mqueue", "/dev/mqueue", "nosuid,nodev,noexec", true},
    {"hugetlbfs", "/dev/hugepages", "nosuid,nodev", false},
    {"binfmt_misc", "/proc/sys/fs/binfmt_misc", "nosuid,nodev,noexec", true},
};

// The mount stand-in: logs and takes the mounts of the shared file systems,
// refusing a cgroup2 option (as a kernel too old for it does), and hands
// every other mount to the real one.
const char MOUNT_STAND_IN[] = R"SH(#!/bin/sh
case " $* " in
*" -t securityfs "* | *" -t cgroup2 "* | *" -t pstore "* | *" -t efivarfs "* | *" -t debugfs "* | \
*" -t tracefs "* | *" -t configfs "* | *" -t fusectl "* | *" -t mqueue "* | *" -t binfmt_misc "*)
  echo "call mount $*" >> "$(dirname "$0")/calls"
  case $* in *nsdelegate*) echo "mount: bad option"; exit 32 ;; esac
  for point; do :; done
  exec /bin/mount -t tmpfs -o size=4k tmpfs "$point" ;;
esac
exec /bin/mount "$@"
)SH";

// Stand-ins that log their calls; reboot and sulogin return, so that the
// run goes on and shows what the script does after them.
const char FAKE[] = "#!/bin/sh\necho \"call $(basename \"$0\") $*\" >> \"$(dirname \"$0\")/calls\"\n";

command_result run_boot(const boot_setup &setup, std::string *after) {
    scratch_dir dir;
    if (dir.path.empty()) return {};
    std::string root = dir.path + "/root", fakes = dir.path + "/fakes";
    run_command("mkdir -p '" + root + "' '" + fakes + "'");
    for (const char *name : {"modprobe", "sulogin", "reboot", "fsck", "mount"}) {
        std::string text = std::string(name) == "mount" ? MOUNT_STAND_IN : FAKE;
        if (std::string(name) == "fsck")
            text += "case \" $* \" in *\" srvdisk \"*) exit " + std::to_string(setup.srv_status) + ";; esac\nexit " +
                    std::to_string(setup.fsck_status) + "\n";
        if (std::string(name) == "modprobe") text += "[ \"$1\" != broken_module ] || exit 1\n";
        FILE *f = fopen((fakes + "/" + name).c_str(), "w");
        if (!f) return {};
        fputs(text.c_str(), f);
        fclose(f);
        chmod((fakes + "/" + name).c_str(), 0755);
    }
    FILE *f = fopen((dir.path + "/driver").c_str(), "w");
    if (!f) return {};
    fputs(DRIVER, f);
    fclose(f);
    std::string env = std::string("BOOT='") + STOCK + "/boot' ROOT_PASS=" + (setup.root_pass ? "yes" : "no") +
                      " ROOT_READONLY=" + (setup.root_readonly ? "yes" : "no") +
                      " HANG=" + (setup.hanging_dropin ? "yes" : "no");
    command_result r = run_command(env + " unshare -m -u -n --propagation private sh '" + dir.path + "/driver' '" +
                                   root + "' '" + fakes + "'");
    size_t split = r.output.find("--- after\n");
    *after = split == std::string::npos ? "" : r.output.substr(split);
    return r;
}

// Whether `pieces` stand in `text` in this order, each after the one before
// it, from `from` on; names the first one missing in *missing.
bool in_order(const std::string &text, const std::vector<std::string> &pieces, size_t from, std::string *missing) {
    for (const std::string &piece : pieces) {
        size_t found = text.find(piece, from);
        if (found == std::string::npos) {
            *missing = piece;
            return false;
        }
        from = found + piece.size();
    }
    return true;
}

}  // namespace

TEST(StockTable, PassesTheAdminCheck) {
    command_result r = run_command(std::string(VELMORA_ADMIN_BINARY) + " check '" + STOCK + "/inittab'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(at(r.output, "Every line is accepted."), std::string::npos) << r.output;
    EXPECT_NE(at(r.output, "Default level: 2"), std::string::npos) << r.output;
    // The table brings its own single-user line: none added by the loader.
    EXPECT_EQ(at(r.output, "(added:"), std::string::npos) << r.output;
    for (const char *line : {"si    #            sysinit       /lib/velmora/boot",
                             "l0    0            wait          /sbin/velmora-down poweroff",
                             "l6    6            wait          /sbin/velmora-down reboot",
                             "~~    S            wait          /sbin/sulogin",
                             "ctrlaltdel    /sbin/shutdown -r now",
                             "S0    2345         respawn       /lib/velmora/serial-getty",
                             "el    #            sysinit       /usr/sbin/velmora early-log",
                             "rs    #            sysinit       /sbin/velmora-rc S",
                             "r1    1            wait          /sbin/velmora-rc 1",
                             "r2    2            once          /sbin/velmora-rc 2",
                             "r5    5            once          /sbin/velmora-rc 5"})
        EXPECT_NE(at(r.output, line), std::string::npos) << line << "\n" << r.output;
    // The log's socket held from right after the boot script; the init
    // scripts after it; in 0 and 6 before the last step, in 1 before
    // single-user mode.
    for (const char *order : {"# (system initialisation)   si* el* rs*", "0                           r0* l0*",
                              "6                           r6* l6*", "1                           r1* s1"})
        EXPECT_NE(at(r.output, order), std::string::npos) << order << "\n" << r.output;
}

TEST(StockScripts, PassTheShellParserAndShellcheck) {
    ASSERT_TRUE(have_program("shellcheck")) << "shellcheck is missing (tools/setup installs it)";
    ASSERT_TRUE(have_program("dash")) << "dash is missing";
    std::vector<std::string> scripts = {STOCK + "/boot", STOCK + "/serial-getty"};
    for (const char *name : {"preinst", "postinst", "prerm", "postrm"}) scripts.push_back(CONTROL + "/" + name);
    for (const std::string &path : scripts) {
        const std::string &script = path;
        ASSERT_EQ(access(path.c_str(), R_OK), 0) << path;
        command_result parsed = run_command("dash -n '" + path + "'");
        EXPECT_EQ(parsed.status, 0) << script << ": " << parsed.output;
        command_result checked = run_command("shellcheck -s sh '" + path + "'");
        EXPECT_EQ(checked.status, 0) << script << ": " << checked.output;
    }
}

// A whole boot over a read-only root: every step in its order, each one
// reported; the accounting files made, wtmp once the root is writable; the
// pass-2 file system of fstab checked before the mounts, those left to the
// network or the administrator not, nor a line without its last two
// fields; /tmp emptied but lost+found and the entries holding a file
// system mounted from fstab; modules loaded with their parameters; a
// failing module, a failing drop-in and one that hangs ignoring TERM
// (killed after its time limit, its child with it) reported without ending
// the boot; drop-ins in the byte order of their names, only *.sh.
TEST(BootScript, RunsEveryStepInOrderAndReportsFailures) {
    ASSERT_TRUE(have_program("unshare")) << "unshare is missing (util-linux)";
    ASSERT_TRUE(have_program("timeout")) << "timeout is missing (coreutils)";
    std::string after;
    boot_setup setup;
    setup.hanging_dropin = true;
    command_result r = run_boot(setup, &after);
    const std::string &out = r.output;
    ASSERT_NE(at(out, "exit="), std::string::npos) << out;

    std::vector<std::string> order = {
        "boot: mount /proc (proc): ok",
        "boot: mount /sys (sysfs): ok",
        "boot: mount /dev (devtmpfs): already mounted",
        "boot: mount /dev/pts (devpts): ok",
        "boot: mount /dev/shm (tmpfs): ok",
        "boot: mount /run (tmpfs): ok",
        "boot: load modules configfs and fuse: ok",
        "boot: mount /sys/kernel/security (securityfs): ok",
        "boot: mount /dev/mqueue (mqueue): already mounted",
        "boot: make utmp (/var/run/utmp): ok",
        "boot: make wtmp (/var/log/wtmp): after the root is writable",
        "boot: check the root file system: running fsck",
        "boot: check the root file system: ok",
        "boot: remount the root file system read-write: ok",
        "boot: check /srv: running fsck",
        "boot: check /srv: ok",
        "boot: mount the file systems of /etc/fstab: ok",
        "boot: turn on the swap of /etc/fstab: ok",
        "boot: make wtmp (/var/log/wtmp): ok",
        "boot: set the host name to stockhost: ok",
        "boot: bring up the loopback interface: ok",
        "boot: load module loop: ok",
        "boot: load module broken_module: FAILED (exit 1)",
        "boot: clean /tmp: ok",
        "dropin 10-a.sh host=stockhost lo=LOOPBACK,UP,LOWER_UP",
        "dropin 2-b.sh",
        "boot: run /etc/velmora/boot.d/2-b.sh: FAILED (exit 7)",
        "dropin 5-hang.sh",
        "boot: run /etc/velmora/boot.d/5-hang.sh: FAILED (still running after 1 s: stopped)",
        "dropin B.sh",
        "dropin a.sh",
        "boot: done, 3 step(s) FAILED (see above)",
        "exit=1",
    };
    std::string missing;
    EXPECT_TRUE(in_order(out, order, 0, &missing)) << "missing or out of order: " << missing << "\n" << out;
    EXPECT_EQ(at(out, "not-a-dropin"), std::string::npos) << out;
    EXPECT_EQ(at(out, "5-hang.sh woke"), std::string::npos) << out;
    for (const char *kept : {"boot: clean /tmp: left /tmp/mnt alone", "boot: clean /tmp: left /tmp/keep/inner alone"})
        EXPECT_NE(at(out, kept), std::string::npos) << kept << "\n" << out;

    EXPECT_NE(at(after, "utmp root:utmp 664"), std::string::npos) << after;
    EXPECT_NE(at(after, "wtmp root:utmp 664"), std::string::npos) << after;
    EXPECT_NE(at(after, "tmp: keep lost+found mnt \n"), std::string::npos) << after;
    EXPECT_NE(at(after, "tmp/keep: inner note \n"), std::string::npos) << after;
    EXPECT_NE(at(after, "fstab mount: yes"), std::string::npos) << after;
    EXPECT_NE(at(after, "srv mount: yes"), std::string::npos) << after;
    EXPECT_NE(at(after, "root: rw"), std::string::npos) << after;
    EXPECT_TRUE(in_order(after, {"call fsck -a -T /", "call fsck -a -T srvdisk\n"}, 0, &missing)) << missing << after;
    EXPECT_EQ(at(after, "netdisk"), std::string::npos) << after;
    // A line without its last two fields has pass 0: mounted, not checked.
    EXPECT_NE(at(after, "short fstab line mount: yes"), std::string::npos) << after;
    EXPECT_EQ(at(after, "shortdisk"), std::string::npos) << after;
    EXPECT_EQ(at(after, "nadisk"), std::string::npos) << after;
    EXPECT_NE(at(after, "call modprobe loop max_loop=8"), std::string::npos) << after;
    EXPECT_TRUE(in_order(after, {"call modprobe -q -a configfs fuse", "call mount -t"}, 0, &missing)) << after;
    EXPECT_EQ(at(after, "call sulogin"), std::string::npos) << after;
    EXPECT_EQ(at(after, "call reboot"), std::string::npos) << after;
}

// The kernel's file systems that packaged programs look for: each mounted
// with its options where this kernel offers it and its directory is there
// (made under /dev), left alone where something is mounted already, and
// said to be skipped where the kernel lacks it; cgroup2 falls back to the
// plain options when the kernel refuses its own. The boot goes on either way.
TEST(BootScript, MountsTheKernelsFileSystemsWhereOffered) {
    ASSERT_TRUE(have_program("unshare")) << "unshare is missing (util-linux)";
    ASSERT_TRUE(have_program("timeout")) << "timeout is missing (coreutils)";
    std::string offered = read_host_file("/proc/filesystems");
    auto offers = [&offered](const std::string &type) {
        return offered.find("\t" + type + "\n") != std::string::npos;
    };
    for (const char *type : {"securityfs", "cgroup2", "debugfs", "tracefs", "mqueue"})
        ASSERT_TRUE(offers(type)) << "this kernel offers no " << type << ", which the test needs:\n" << offered;
    std::string after;
    command_result r = run_boot(boot_setup(), &after);
    ASSERT_NE(at(r.output, "boot: done"), std::string::npos) << r.output;
    for (const api_mount &m : API_MOUNTS) {
        SCOPED_TRACE(m.type);
        std::string said = std::string("boot: mount ") + m.point + " (" + m.type + "): ";
        std::string mounted = std::string("mounted ") + m.point + " ";
        if (std::string(m.type) == "mqueue") {
            EXPECT_NE(at(r.output, said + "already mounted"), std::string::npos) << r.output;
            EXPECT_EQ(at(after, "call mount -t mqueue"), std::string::npos) << after;
            continue;
        }
        // The kernel makes the directories of /sys and /proc for what it
        // has; this machine's show which.
        bool directory = std::string(m.point).rfind("/dev/", 0) == 0 || access(m.point, F_OK) == 0;
        if (!offers(m.type)) {
            EXPECT_NE(at(r.output, said + "skipped (the kernel offers no " + m.type + ")"), std::string::npos)
                << r.output;
            EXPECT_EQ(at(after, mounted), std::string::npos) << after;
        } else if (!directory) {
            EXPECT_NE(at(r.output, said + "skipped (no directory " + m.point + ")"), std::string::npos) << r.output;
            EXPECT_EQ(at(after, mounted), std::string::npos) << after;
        } else {
            EXPECT_NE(at(r.output, said + "ok"), std::string::npos) << r.output;
            EXPECT_NE(at(after, mounted + (m.stand_in ? "tmpfs" : m.type) + "\n"), std::string::npos) << after;
            if (m.stand_in) {
                std::string call = std::string("call mount -t ") + m.type + " -o " + m.options + " " + m.type + " ";
                EXPECT_NE(at(after, call), std::string::npos) << call << "\n" << after;
            }
        }
    }
    // The refused cgroup2 options first, then the plain ones.
    std::string missing;
    EXPECT_TRUE(in_order(after,
                         {"call mount -t cgroup2 -o nosuid,nodev,noexec,nsdelegate,memory_recursiveprot cgroup2 ",
                          "call mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "},
                         0, &missing))
        << missing << "\n" << after;
}

// What the exit status of fsck, a set of bits, leads to, for the root and
// for a pass-2 file system: 4 wins (a root shell, then a restart, and the
// file system is not mounted read-write, should the restart fail); else 2
// restarts; else 8 and the like (fsck itself failed) are a failed step and
// the boot goes on; 1 alone goes on. A status that is not fsck's (it could
// not be run, or a signal ended it) checked nothing: a failed step, never
// a restart, and a pass-2 file system stays unmounted. No check of a root
// mounted read-write or without a check pass.
TEST(BootScript, ActsOnTheChecksExitStatus) {
    ASSERT_TRUE(have_program("unshare")) << "unshare is missing (util-linux)";
    ASSERT_TRUE(have_program("timeout")) << "timeout is missing (coreutils)";
    const std::vector<std::string> restart = {"call reboot -f -d", "call sulogin"};
    const std::vector<std::string> shell_then_restart = {"call sulogin", "call reboot -f -d", "call sulogin"};
    struct check_case {
        boot_setup setup;
        const char *said;
        std::vector<std::string> calls;  // the stand-ins' calls after the fsck of interest, in order
        bool root_rw;
        bool srv_mounted;
        int failed;  // steps reported as failed: 2 are the fixture's module and drop-in; with the root
                     // left read-only, making wtmp and cleaning /tmp fail too
    };
    const check_case cases[] = {
        {{1}, "check the root file system: errors repaired", {}, true, true, 2},
        {{2}, "check the root file system: repaired (fsck exit 2); the machine must restart", restart, true, true, 2},
        {{3}, "the machine must restart", restart, true, true, 2},
        {{4}, "check the root file system: FAILED (fsck exit 4): errors are left", shell_then_restart, false, true, 5},
        {{6}, "check the root file system: FAILED (fsck exit 6): errors are left", shell_then_restart, false, true, 5},
        {{12}, "check the root file system: FAILED (fsck exit 12): errors are left", shell_then_restart, false, true, 5},
        {{8}, "check the root file system: FAILED (fsck exit 8): fsck could not check it", {}, true, true, 3},
        {{9}, "check the root file system: FAILED (fsck exit 9): fsck could not check it", {}, true, true, 3},
        {{32}, "check the root file system: FAILED (fsck exit 32): fsck could not check it", {}, true, true, 3},
        // Not fsck's own bits: the shell could not run it (126, 127) or a
        // signal ended it (128 + the signal: SEGV, ABRT, BUS, TERM).
        {{126}, "check the root file system: FAILED (fsck exit 126): fsck did not run to its end: nothing checked",
         {}, true, true, 3},
        {{127}, "check the root file system: FAILED (fsck exit 127): fsck did not run to its end: nothing checked",
         {}, true, true, 3},
        {{139}, "check the root file system: FAILED (fsck exit 139): fsck did not run to its end: nothing checked",
         {}, true, true, 3},
        {{134}, "check the root file system: FAILED (fsck exit 134): fsck did not run to its end: nothing checked",
         {}, true, true, 3},
        {{135}, "check the root file system: FAILED (fsck exit 135): fsck did not run to its end: nothing checked",
         {}, true, true, 3},
        {{143}, "check the root file system: FAILED (fsck exit 143): fsck did not run to its end: nothing checked",
         {}, true, true, 3},
        {{10}, "check the root file system: repaired (fsck exit 10); the machine must restart", restart, true, true,
         2},
        {{4, true, false}, "check the root file system: skipped (mounted read-write)", {}, true, true, 2},
        {{4, false, true}, "check the root file system: skipped (no check pass in /etc/fstab)", {}, true, true, 2},
        {{0, true, true, 1}, "check /srv: errors repaired", {}, true, true, 2},
        {{0, true, true, 4}, "check /srv: FAILED (fsck exit 4): errors are left", shell_then_restart, true, false, 3},
        {{0, true, true, 8}, "check /srv: FAILED (fsck exit 8): fsck could not check it", {}, true, true, 3},
        {{0, true, true, 2}, "check /srv: repaired (fsck exit 2); the machine must restart", restart, true, true, 2},
        {{0, true, true, 139}, "check /srv: FAILED (fsck exit 139): fsck did not run to its end: nothing checked", {},
         true, false, 3},
        {{0, true, true, 127}, "check /srv: FAILED (fsck exit 127): fsck did not run to its end: nothing checked", {},
         true, false, 3},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE("fsck exit " + std::to_string(c.setup.fsck_status) + " for /, " +
                     std::to_string(c.setup.srv_status) + " for /srv" + (c.setup.root_pass ? "" : ", no pass") +
                     (c.setup.root_readonly ? "" : ", root rw"));
        std::string after;
        command_result r = run_boot(c.setup, &after);
        EXPECT_NE(at(r.output, c.said), std::string::npos) << r.output;
        bool root_checked = c.setup.root_pass && c.setup.root_readonly;
        EXPECT_EQ(at(after, "call fsck -a -T /") != std::string::npos, root_checked) << after;
        EXPECT_NE(at(after, "call fsck -a -T srvdisk\n"), std::string::npos) << after;
        std::string after_check = c.setup.srv_status != 0 ? "call fsck -a -T srvdisk\n" : "call fsck";
        std::string missing;
        EXPECT_TRUE(in_order(after, c.calls, at(after, after_check), &missing)) << missing << "\n" << after;
        if (c.calls.empty()) {
            EXPECT_EQ(at(after, "call sulogin"), std::string::npos) << after;
            EXPECT_EQ(at(after, "call reboot"), std::string::npos) << after;
        }
        EXPECT_EQ(at(after, "root: rw") != std::string::npos, c.root_rw) << after;
        EXPECT_EQ(at(r.output, "remount the root file system read-write: skipped (errors are left on it)") !=
                      std::string::npos,
                  !c.root_rw)
            << r.output;
        EXPECT_EQ(at(after, "srv mount: yes") != std::string::npos, c.srv_mounted) << after;
        EXPECT_NE(at(after, "fstab mount: yes"), std::string::npos) << after;
        // The boot goes on to the end whatever the check said.
        EXPECT_NE(at(r.output, "boot: done, " + std::to_string(c.failed) + " step(s) FAILED"), std::string::npos)
            << r.output;
    }
}

// The replacing package's postinst tells what starts the new init: with
// velmora as pid 1 (the real binary in the sandbox) a re-exec in place;
// under another pid 1 (a shell in a PID namespace of its own) the next boot.
TEST(PackageScripts, PostinstTellsHowTheNewInitStarts) {
    REQUIRE_SANDBOX();
    std::string postinst = read_host_file(CONTROL + "/postinst");
    ASSERT_FALSE(postinst.empty()) << CONTROL << "/postinst";
    {
        sandbox box;
        box.inittab("id:3:initdefault:\nr:3:respawn:/bin/sleep 1000\n");
        box.script("/tmp/postinst", postinst);
        ASSERT_TRUE(box.boot()) << box.failure();
        sandbox_result r = box.run({"/tmp/postinst", "configure"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(at(r.out, "process 1 is velmora"), std::string::npos) << r.out;
        EXPECT_NE(at(r.out, "run 'telinit u'"), std::string::npos) << r.out;
        EXPECT_EQ(at(r.out, "reboot to start velmora"), std::string::npos) << r.out;
    }
    ASSERT_TRUE(have_program("unshare")) << "unshare is missing (util-linux)";
    command_result r = run_command("env -u DPKG_ROOT unshare -p -f --mount-proc sh -c '\"$0\" configure; true' '" +
                                   CONTROL + "/postinst'");
    EXPECT_NE(at(r.output, "reboot to start velmora"), std::string::npos) << r.output;
    EXPECT_NE(at(r.output, "/sbin/reboot.distrib"), std::string::npos) << r.output;
    EXPECT_EQ(at(r.output, "telinit u"), std::string::npos) << r.output;
}

// The replacing package's prerm on removal: with velmora as pid 1 (the
// real binary in the sandbox) it says that pid 1 stays velmora until this
// boot ends, whether that way down still stops the scripts' services (the
// runner there or not), how to end it, and what the next boot runs (the
// init kept aside, or none); under another pid 1 only what the next boot
// finds.
TEST(PackageScripts, PrermTellsHowThisBootEndsAndWhatTheNextRuns) {
    REQUIRE_SANDBOX();
    std::string prerm = read_host_file(CONTROL + "/prerm");
    ASSERT_FALSE(prerm.empty()) << CONTROL << "/prerm";
    struct prerm_case {
        bool other_init;     // another init's /sbin/init kept aside as /sbin/init.distrib
        const char *next;    // what the next boot is said to run
        bool runner;         // /sbin/velmora-rc is there
        const char *down;    // what the way down is said to do
    };
    const prerm_case cases[] = {
        {true, "The next boot runs the /sbin/init that comes back.", true,
         "still stops the init scripts'\nvelmora-init: services (their K links) through /sbin/velmora-rc"},
        {false, "Without one, the next boot finds no /sbin/init.", false,
         "stops no service by its init\nvelmora-init: script"},
    };
    for (const prerm_case &c : cases) {
        SCOPED_TRACE(c.other_init ? "another init kept aside" : "no other init");
        sandbox box;
        box.inittab("id:3:initdefault:\nr:3:respawn:/bin/sleep 1000\n");
        box.script("/tmp/prerm", prerm);
        if (c.other_init) box.script("/sbin/init.distrib", "#!/bin/sh\n");
        if (c.runner) box.script("/sbin/velmora-rc", "#!/bin/sh\n");
        ASSERT_TRUE(box.boot()) << box.failure();
        sandbox_result r = box.run({"/tmp/prerm", "remove"});
        EXPECT_NE(at(r.out, c.down), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(at(r.out, "process 1 is velmora and stays velmora until this boot ends."), std::string::npos)
            << r.out;
        EXPECT_NE(at(r.out, "they ask process 1 over /dev/initctl"), std::string::npos) << r.out;
        EXPECT_NE(at(r.out, c.next), std::string::npos) << r.out;
        EXPECT_EQ(at(r.err, "there is no /sbin/init") != std::string::npos, !c.other_init) << r.err;
    }
    ASSERT_TRUE(have_program("unshare")) << "unshare is missing (util-linux)";
    command_result r =
        run_command("env -u DPKG_ROOT unshare -p -f --mount-proc sh -c '\"$0\" remove' '" + CONTROL + "/prerm'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(at(r.output, "process 1 is velmora"), std::string::npos) << r.output;
    EXPECT_EQ(at(r.output, "The next boot"), std::string::npos) << r.output;
}

// The boot script as the sysinit entry of the real pid 1 in the sandbox,
// whose /run is a plain directory: the script mounts a fresh tmpfs over it,
// which hides the utmp that pid 1 emptied, and makes a new one, where pid
// 1's boot and run-level records and its process slots then land.
TEST(BootScript, UtmpOnTheFreshRunReceivesPidOnesRecords) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.write("/etc/group", "root:x:0:\ntty:x:5:\nutmp:x:43:\n");
    box.script("/etc/velmora-boot", read_host_file(STOCK + "/boot"));
    box.inittab("id:2:initdefault:\nsi::sysinit:/etc/velmora-boot\nr:2:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("boot: done")) << box.console();
    EXPECT_NE(at(box.console(), "boot: mount /run (tmpfs): ok"), std::string::npos) << box.console();
    EXPECT_NE(at(box.console(), "boot: make utmp (/var/run/utmp): ok"), std::string::npos) << box.console();

    std::vector<test_records::account_record> records;
    auto has = [&records](int type, const std::string &id) {
        for (const auto &r : records)
            if (r.type == type && (id.empty() || r.id == id)) return true;
        return false;
    };
    bool complete = sandbox::wait_for([&] {
        records = test_records::parse_records(box.run({"/bin/cat", "/var/run/utmp"}).out);
        return has(BOOT_TIME, "") && has(RUN_LVL, "") && has(INIT_PROCESS, "r");
    });
    EXPECT_TRUE(complete) << "boot " << has(BOOT_TIME, "") << ", level " << has(RUN_LVL, "") << ", r "
                          << has(INIT_PROCESS, "r") << "\n" << box.console();
    sandbox_result mode = box.run({"/usr/bin/stat", "-c", "%U:%G %a", "/var/run/utmp"});
    EXPECT_EQ(mode.out, "root:utmp 664\n") << mode.err;
}

// The serial-console getty, in a private mount namespace whose kernel
// console list, /dev and agetty are stand-ins: agetty on the first console
// that is a serial line with a device node, else a quiet sleep (still
// running when timeout ends it) and no agetty.
TEST(SerialGetty, RunsAgettyOnlyOnTheKernelsSerialConsole) {
    ASSERT_TRUE(have_program("unshare")) << "unshare is missing (util-linux)";
    ASSERT_TRUE(have_program("timeout")) << "timeout is missing (coreutils)";
    ASSERT_EQ(access("/sys/class/tty/console/active", R_OK), 0) << "no kernel console list to stand in for";
    ASSERT_EQ(access("/sbin/agetty", X_OK), 0) << "no /sbin/agetty to stand in for (util-linux)";
    struct getty_case {
        const char *active;  // the kernel's console list
        const char *agetty;  // the expected call, or null for none
    };
    const getty_case cases[] = {
        {"tty0 ttyS0", "agetty -L --keep-baud 115200,57600,38400,9600 ttyS0 vt220"},
        {"ttyS1 hvc0", "agetty -L --keep-baud 115200,57600,38400,9600 hvc0 vt220"},
        {"tty0", nullptr},
        {"tty1 ttyS1", nullptr},  // ttyS1 has no device node
        {"", nullptr},
    };
    for (const getty_case &c : cases) {
        SCOPED_TRACE(std::string("active: ") + c.active);
        scratch_dir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string driver =
            "set -e\n"
            "d=" + dir.path + "\n"
            "printf '%s\\n' \"$ACTIVE\" > $d/active\n"
            "printf '#!/bin/sh\\necho \"agetty $*\" >> " + dir.path + "/calls\\n' > $d/agetty\n"
            "chmod 755 $d/agetty\n"
            "mount --bind $d/active /sys/class/tty/console/active\n"
            "mount --bind $d/agetty /sbin/agetty\n"
            "mount -t tmpfs tmpfs /dev\n"
            "mknod /dev/ttyS0 c 4 64; mknod /dev/hvc0 c 229 0; mknod /dev/tty0 c 4 0; mknod /dev/null c 1 3\n"
            "set +e\n"
            "timeout 2 sh " + STOCK + "/serial-getty\n"
            "echo \"status=$?\"\n"
            "cat $d/calls 2>/dev/null\n";
        FILE *f = fopen((dir.path + "/driver").c_str(), "w");
        ASSERT_TRUE(f);
        fputs(driver.c_str(), f);
        fclose(f);
        command_result r = run_command(std::string("ACTIVE='") + c.active +
                                       "' unshare -m --propagation private sh " + dir.path + "/driver");
        if (c.agetty) {
            EXPECT_NE(at(r.output, "status=0"), std::string::npos) << r.output;
            EXPECT_NE(at(r.output, std::string(c.agetty) + "\n"), std::string::npos) << r.output;
        } else {
            EXPECT_NE(at(r.output, "status=124"), std::string::npos) << "did not wait: " << r.output;
            EXPECT_EQ(at(r.output, "agetty"), std::string::npos) << r.output;
        }
    }
}
