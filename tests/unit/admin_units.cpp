// velmora units: the service files of Debian 12 packages (copied as they
// are, comments shortened) and small made-up ones, judged for a table line;
// the command each line gives runs the same words as the unit's ExecStart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/units.h"
#include "base/state.h"
#include "table/table.h"
#include "tests/support/private_paths.h"
#include "tests/support/scratch_root.h"

namespace {

using Words = std::vector<std::string>;

// Both rsyslog rows of the first test quote this text: Requires=syslog.socket and
// LimitNOFILE=16384 each give a note and leave the unit convertible, so editing either line here
// breaks an expected note. Its three plain words also make the exact table line checked at the end
// of that test and in the report of a whole machine.
const char rsyslog_unit[] =
    "[Unit]\n"
    "Description=System Logging Service\n"
    "Requires=syslog.socket\n"
    "Documentation=man:rsyslogd(8)\n"
    "Documentation=man:rsyslog.conf(5)\n"
    "Documentation=https://www.rsyslog.com/doc/\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=/usr/sbin/rsyslogd -n -iNONE\n"
    "StandardOutput=null\n"
    "Restart=on-failure\n"
    "\n"
    "# Increase the default a bit in order to allow many simultaneous\n"
    "# files to be monitored, we might need a lot of fds.\n"
    "LimitNOFILE=16384\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
    "Alias=syslog.service\n";

// The leading '-' of EnvironmentFile= makes the file optional, and $EXTRA_OPTS stands as a word of
// its own. The rows that use this unit differ just in the text given for the file: "-L 5" becomes
// two words, an unset variable leaves no word at all, and a value with quotes or a command
// substitution leaves the unit out.
const char cron_unit[] =
    "[Unit]\n"
    "Description=Regular background program processing daemon\n"
    "Documentation=man:cron(8)\n"
    "After=remote-fs.target nss-user-lookup.target\n"
    "\n"
    "[Service]\n"
    "EnvironmentFile=-/etc/default/cron\n"
    "ExecStart=/usr/sbin/cron -f $EXTRA_OPTS\n"
    "IgnoreSIGPIPE=false\n"
    "KillMode=process\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// /etc/default/cron as the package ships it: the variable commented out.
const char cron_default[] =
    "# Cron configuration options\n"
    "\n"
    "# Whether to read the system's default environment files (if present)\n"
    "READ_ENV=\"yes\"\n"
    "\n"
    "# Extra options for cron, see cron(8)\n"
    "#\n"
    "# For example, to enable LSB name support in /etc/cron.d/, use\n"
    "# EXTRA_OPTS='-l'  \n"
    "#\n"
    "#EXTRA_OPTS=\"\"\n";

// The ExecStartPre= line is what the expected reason names when this unit is judged by itself. In
// the machine report the same unit is listed as kept by its init script, so that reason plays no
// part there.
const char ssh_unit[] =
    "[Unit]\n"
    "Description=OpenBSD Secure Shell server\n"
    "Documentation=man:sshd(8) man:sshd_config(5)\n"
    "After=network.target auditd.service\n"
    "ConditionPathExists=!/etc/ssh/sshd_not_to_be_run\n"
    "\n"
    "[Service]\n"
    "EnvironmentFile=-/etc/default/ssh\n"
    "ExecStartPre=/usr/sbin/sshd -t\n"
    "ExecStart=/usr/sbin/sshd -D $SSHD_OPTS\n"
    "ExecReload=/usr/sbin/sshd -t\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "KillMode=process\n"
    "Restart=on-failure\n"
    "RestartPreventExitStatus=255\n"
    "Type=notify\n"
    "RuntimeDirectory=sshd\n"
    "RuntimeDirectoryMode=0755\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
    "Alias=sshd.service\n";

// The settings that matter to the tests are the "!!" prefix, User=, AmbientCapabilities=, the
// single Environment= pair and the two directory settings: together they send the unit through
// run-unit. SystemCallFilter= is kept as an example of a setting that is dropped with a note.
const char timesyncd_unit[] =
    "[Unit]\n"
    "Description=Network Time Synchronization\n"
    "Documentation=man:systemd-timesyncd.service(8)\n"
    "ConditionCapability=CAP_SYS_TIME\n"
    "ConditionVirtualization=!container\n"
    "DefaultDependencies=no\n"
    "After=systemd-sysusers.service\n"
    "Before=time-set.target sysinit.target shutdown.target\n"
    "Conflicts=shutdown.target\n"
    "Wants=time-set.target\n"
    "\n"
    "[Service]\n"
    "AmbientCapabilities=CAP_SYS_TIME\n"
    "BusName=org.freedesktop.timesync1\n"
    "CapabilityBoundingSet=CAP_SYS_TIME\n"
    "Environment=SYSTEMD_NSS_RESOLVE_VALIDATE=0\n"
    "ExecStart=!!/lib/systemd/systemd-timesyncd\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "NoNewPrivileges=yes\n"
    "PrivateDevices=yes\n"
    "PrivateTmp=yes\n"
    "Restart=always\n"
    "RestartSec=0\n"
    "RuntimeDirectory=systemd/timesync\n"
    "StateDirectory=systemd/timesync\n"
    "SystemCallFilter=@system-service @clock\n"
    "Type=notify\n"
    "User=systemd-timesync\n"
    "WatchdogSec=3min\n"
    "\n"
    "[Install]\n"
    "WantedBy=sysinit.target\n"
    "Alias=dbus-org.freedesktop.timesync1.service\n";

// This unit has an ExecStartPre= line as well, but the reason expected for it is Type=forking, so
// the row also pins which of the two is named. In the machine report its program is already on a
// table line, and it must then be listed as kept with no word about its type.
const char nginx_unit[] =
    "# Stop dance for nginx\n"
    "# =======================\n"
    "[Unit]\n"
    "Description=A high performance web server and a reverse proxy server\n"
    "Documentation=man:nginx(8)\n"
    "After=network-online.target remote-fs.target nss-lookup.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=forking\n"
    "PIDFile=/run/nginx.pid\n"
    "ExecStartPre=/usr/sbin/nginx -t -q -g 'daemon on; master_process on;'\n"
    "ExecStart=/usr/sbin/nginx -g 'daemon on; master_process on;'\n"
    "ExecReload=/usr/sbin/nginx -g 'daemon on; master_process on;' -s reload\n"
    "ExecStop=-/sbin/start-stop-daemon --quiet --stop --retry QUIT/5 --pidfile /run/nginx.pid\n"
    "TimeoutStopSec=5\n"
    "KillMode=mixed\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// All texts go into one settings object in the order given, so a second text behaves like a
// drop-in. A unit with ExecStart=/bin/a followed by a text with an empty ExecStart= and then
// /bin/b -x must end with the one command /bin/b -x; without the empty line both commands stay and
// the unit is refused as having several.
unit_settings settings_of(const std::vector<std::string> &texts) {
    unit_settings s;
    for (const std::string &t : texts) parse_unit_text(t, &s);
    return s;
}

// A null text stands for a file that could not be read, which differs from an empty text, a file
// read with nothing in it. With optional set, an unread file just leaves its variables unset;
// without it the unit is left out with "cannot read" and the path.
environment_file env_file(const std::string &path, bool optional, const char *text) {
    environment_file f;
    f.path = path;
    f.optional = optional;
    f.read = text != nullptr;
    if (text) f.text = text;
    return f;
}

// A part of a note is enough to match. The tests also use this for absence, where a short part
// makes the check wider: no note holding "Directory" rules out one about RuntimeDirectory= and one
// about StateDirectory= at once.
bool has_note(const unit_verdict &v, const std::string &part) {
    for (const std::string &n : v.notes)
        if (n.find(part) != std::string::npos) return true;
    return false;
}

// The words pid 1 runs for `command`: its own split, or, when it hands the
// command to the shell, what the shell makes of the words.
Words words_run_for(const std::string &command) {
    // The braces value-initialise the entry, so the split does not start from leftover stack
    // contents. The entry is not looked at afterwards; the result is taken from argv and the
    // count.
    service_entry entry{};
    char *argv[ARGV_SLOTS];
    char buffer[ARGV_BUFFER_SIZE];
    int count = split_command(&entry, command.c_str(), 0, argv, buffer);
    // The program name tells the two routes apart: /bin/sh in the first slot means the command was
    // handed to the shell. A test case must therefore not have /bin/sh as its own program. The
    // words are copied into strings here because argv and buffer are gone once the function
    // returns.
    if (std::string(argv[0]) != "/bin/sh") return Words(argv, argv + count);
    // "exec WORDS" as pid 1 gives it: the shell prints the words instead.
    std::string text = argv[2];
    // The prefix is checked because its five characters are cut off below to get at the quoted
    // words. The text goes into the failure message, so a change in how the shell is called shows
    // at once.
    EXPECT_EQ(text.rfind("exec ", 0), 0u) << text;
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    // A real shell has to read the text, as the aim is to see what its quoting rules make of the
    // words and not what a second parser in the test would. The pipe carries the answer back to
    // this process.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        // The shell's printf reuses its format until the arguments run out, so each word comes out
        // on a line of its own: exec /bin/a 'two words' prints two lines, not three. An empty word
        // prints an empty line and so is not lost. A word holding a newline would come back as
        // two, but table_command_for refuses such words.
        std::string script = "printf '%s\\n' " + text.substr(5);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        // Reached when execl fails. _exit ends the child without running exit handlers or flushing
        // stdio buffers copied from the test process, which would otherwise print pending test
        // output twice. The status 127 then fails the check of the exit status in the parent.
        _exit(127);
    }
    // The parent must give up its own copy of the write end before it reads. A read reports the
    // end of the data once no process holds that end open, so with this copy left open the loop
    // below would wait forever.
    close(pipe_fds[1]);
    std::string out;
    char chunk[512];
    ssize_t got;
    while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(got));
    close(pipe_fds[0]);
    // The child is waited for after the pipe has been drained. In the other order a child with
    // more output than the pipe holds would block in its write while the parent blocked here.
    int status = 0;
    waitpid(pid, &status, 0);
    // A quoting mistake that leaves the shell a syntax error shows up here as a non-zero status,
    // with the command that caused it, rather than as a puzzling difference between word lists.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    Words words;
    size_t b = 0;
    // The loop relies on the newline that printf puts after each word. For "/bin/a", an empty word
    // and "x" the output is "/bin/a\n\nx\n": the second search finds its newline at the very
    // position it starts from, which gives the empty word its place in the list.
    while (b < out.size()) {
        size_t e = out.find('\n', b);
        words.push_back(out.substr(b, e - b));
        b = e + 1;
    }
    return words;
}

}  // namespace

// The packaged units: which ones give a line, with what command and notes,
// and why the others are left out.
TEST(AdminUnits, DebianUnitsJudged) {
    // A unit can stand in several rows, since a row names just one part of a note to look for;
    // that is why the rsyslog unit appears twice with the same words. The texts feed settings_of,
    // while the environment files are handed over ready-made, so judging needs no file on disk.
    struct row {
        const char *name;
        std::vector<std::string> texts;
        std::vector<environment_file> files;
        Words words;                 // empty: left out
        std::string reason_or_note;  // part of the reason, or of a note
    } rows[] = {
        {"rsyslog.service", {rsyslog_unit}, {}, {"/usr/sbin/rsyslogd", "-n", "-iNONE"},
         "Requires=syslog.socket: the line passes no socket"},
        {"rsyslog.service", {rsyslog_unit}, {}, {"/usr/sbin/rsyslogd", "-n", "-iNONE"},
         "not carried over: LimitNOFILE=16384"},
        // The shipped defaults leave EXTRA_OPTS unset: no word for it.
        {"cron.service", {cron_unit}, {env_file("/etc/default/cron", true, cron_default)}, {"/usr/sbin/cron", "-f"},
         "not in the process's environment: READ_ENV"},
        {"cron.service", {cron_unit}, {env_file("/etc/default/cron", true, "EXTRA_OPTS='-L 5'\n")},
         {"/usr/sbin/cron", "-f", "-L", "5"}, "$EXTRA_OPTS is taken as it is now: '-L 5'"},
        {"cron.service", {cron_unit}, {env_file("/etc/default/cron", true, nullptr)}, {"/usr/sbin/cron", "-f"},
         "$EXTRA_OPTS is set nowhere: empty"},
        {"cron.service", {cron_unit}, {env_file("/etc/default/cron", true, "EXTRA_OPTS=\"'-x y'\"\n")}, {},
         "$EXTRA_OPTS holds quotes or backslashes: ''-x y''"},
        {"cron.service", {cron_unit}, {env_file("/etc/default/cron", true, "EXTRA_OPTS=\"$(cat /x)\"\n")}, {},
         "may be meant for a shell"},
        {"cron.service", {cron_unit}, {env_file("/etc/default/cron", true, "if [ -x /y ]; then\n")}, {},
         "/etc/default/cron is not an environment file the line can use: line 1 is not NAME=VALUE"},
        {"ssh.service", {ssh_unit}, {env_file("/etc/default/ssh", true, "SSHD_OPTS=\n")}, {}, "ExecStartPre="},
        {"systemd-timesyncd.service", {timesyncd_unit}, {}, {"/lib/systemd/systemd-timesyncd"},
         "velmora run-unit starts it as systemd-timesync with sys_time, making /run/systemd/timesync "
         "/var/lib/systemd/timesync"},
        {"systemd-timesyncd.service", {timesyncd_unit}, {}, {"/lib/systemd/systemd-timesyncd"},
         "not carried over: SystemCallFilter=@system-service @clock"},
        {"nginx.service", {nginx_unit}, {}, {}, "Type=forking"},
    };
    for (const row &r : rows) {
        unit_verdict v = judge_unit(r.name, settings_of(r.texts), r.files);
        SCOPED_TRACE(std::string(r.name) + " " + r.reason_or_note);
        // The list of words does double duty: an empty one says that the unit must be left out, so
        // convertible has to agree with it. The reason is printed on failure because it says why a
        // unit expected to pass was refused.
        EXPECT_EQ(v.convertible, !r.words.empty()) << v.reason;
        if (r.words.empty()) {
            EXPECT_NE(v.reason.find(r.reason_or_note), std::string::npos) << v.reason;
            // A unit left out has a reason but no words or notes worth comparing, so the checks
            // below are for converted units alone.
            continue;
        }
        EXPECT_EQ(v.words, r.words);
        if (!r.reason_or_note.empty()) {
            EXPECT_TRUE(has_note(v, r.reason_or_note));
        }
    }
    // The example everyone converts: the exact line.
    unit_verdict rsyslog = judge_unit("rsyslog.service", settings_of({rsyslog_unit}), {});
    std::string command, problem;
    ASSERT_TRUE(table_command_for(rsyslog.words, &command, &problem)) << problem;
    // None of these words needs quoting, so the command is the three words joined by single
    // spaces. The id comes from the start of the unit's name with no ids taken yet: "rsyslog" is
    // cut to "rsys".
    EXPECT_EQ(command, "/usr/sbin/rsyslogd -n -iNONE");
    EXPECT_EQ(table_id_for("rsyslog.service", {}), "rsys");
}

// The credentials run-unit takes itself, in words: "root" when it keeps
// root's, else the uid (or "-" with only a group), gid, groups, capabilities.
std::string start_plan_text(const unit_verdict &v, bool ambient, const std::vector<unsigned> &groups = {200, 5}) {
    unit_start_plan plan;
    std::string problem;
    if (!plan_unit_start(v, 100, 200, ambient, groups, &plan, &problem)) return "refused: " + problem;
    if (!plan.switches) return "root";
    std::string text = (plan.set_user ? std::to_string(plan.uid) : "-") + " " + std::to_string(plan.gid) + " [";
    for (unsigned g : plan.groups) text += (text.back() == '[' ? "" : ",") + std::to_string(g);
    text += "] [";
    for (int c : plan.capabilities) text += (text.back() == '[' ? "" : ",") + std::to_string(c);
    return text + "]";
}

// The time daemon through run-unit: its user, capability, folders and
// environment, and the credentials run-unit takes with a kernel that has
// ambient capabilities and with one that has not (where the "!!" prefix
// leaves the command root's, as the daemon drops its privileges itself).
TEST(AdminUnits, TimeDaemonThroughRunUnit) {
    unit_verdict v = judge_unit("systemd-timesyncd.service", settings_of({timesyncd_unit}), {});
    ASSERT_TRUE(v.convertible) << v.reason;
    EXPECT_TRUE(v.through_run_unit);
    EXPECT_EQ(v.user, "systemd-timesync");
    EXPECT_EQ(v.group, "");
    EXPECT_EQ(v.credentials, CREDENTIALS_ROOT_WITHOUT_AMBIENT);
    EXPECT_EQ(v.capabilities, Words({"sys_time"}));
    EXPECT_EQ(v.environment, (unit_environment{{"SYSTEMD_NSS_RESOLVE_VALIDATE", "0"}}));
    EXPECT_FALSE(has_note(v, "not in the process's environment"));
    EXPECT_FALSE(has_note(v, "AmbientCapabilities"));
    EXPECT_FALSE(has_note(v, "Directory"));
    EXPECT_EQ(v.words, Words({"/lib/systemd/systemd-timesyncd"}));
    EXPECT_EQ(start_plan_text(v, true), "100 200 [200,5] [25]");
    EXPECT_EQ(start_plan_text(v, false), "root");
    std::string command, problem;
    ASSERT_TRUE(run_unit_command_for("systemd-timesyncd.service", &command, &problem)) << problem;
    EXPECT_EQ(command, "/usr/sbin/velmora run-unit systemd-timesyncd.service");
    EXPECT_EQ(words_run_for(command), Words({"/usr/sbin/velmora", "run-unit", "systemd-timesyncd.service"}));
}

// What makes a unit need run-unit, what it then runs, and which of its
// settings it cannot take.
TEST(AdminUnits, RunUnitVerdicts) {
    auto unit = [](const std::string &service) { return "[Service]\n" + service; };
    struct row {
        std::string text;
        bool through;          // run-unit rather than a plain line
        Words argv;            // the command's words; empty: left out
        std::string start;     // start_plan_text with ambient capabilities
        std::string folders;   // path:mode, then '*' when for the user
        const char *reason;    // part of the reason when left out
    } rows[] = {
        {unit("User=www\nExecStart=/bin/a -x\n"), true, {"/bin/a", "-x"}, "100 200 [200,5] []", "", ""},
        {unit("User=www\nAmbientCapabilities=CAP_NET_BIND_SERVICE cap_sys_time\nAmbientCapabilities=CAP_SYS_TIME\n"
              "ExecStart=/bin/a\n"),
         true, {"/bin/a"}, "100 200 [200,5] [10,25]", "", ""},
        {unit("AmbientCapabilities=CAP_A\nAmbientCapabilities=\nUser=www\nExecStart=/bin/a\n"), true, {"/bin/a"},
         "100 200 [200,5] []", "", ""},
        // A name the kernel has no capability for: the start is refused.
        {unit("User=www\nAmbientCapabilities=CAP_NO_SUCH\nExecStart=/bin/a\n"), true, {"/bin/a"},
         "refused: no capability named no_such", "", ""},
        // Only a group: root keeps its user and takes no user's groups.
        {unit("Group=adm\nExecStart=/bin/a\n"), true, {"/bin/a"}, "- 200 [] []", "", ""},
        // '+' and '!' keep root's credentials: a plain line, unless there
        // are folders to make.
        {unit("User=www\nExecStart=+/bin/a\n"), false, {"/bin/a"}, "root", "", ""},
        {unit("User=www\nExecStart=-!/bin/a\n"), false, {"/bin/a"}, "root", "", ""},
        {unit("User=www\nExecStart=!/bin/a\nStateDirectory=a\n"), true, {"/bin/a"}, "root", "/var/lib/a:755*", ""},
        {unit("User=root\nAmbientCapabilities=CAP_SYS_TIME\nExecStart=/bin/a\n"), false, {"/bin/a"}, "root", "", ""},
        {unit("ExecStart=/bin/a\nRuntimeDirectory=a b/c\nRuntimeDirectoryMode=0700\nLogsDirectory=l\n"
              "CacheDirectory=k\nCacheDirectoryMode=2750\nConfigurationDirectory=e\n"),
         true, {"/bin/a"}, "root", "/run/a:700* /run/b/c:700* /var/cache/k:2750* /var/log/l:755* /etc/e:755", ""},
        {unit("ExecStart=/bin/a\nRuntimeDirectory=a\nRuntimeDirectory=\n"), false, {"/bin/a"}, "root", "", ""},
        {unit("ExecStart=/bin/a\nRuntimeDirectory=../x\n"), false, {}, "", "", "RuntimeDirectory=: '../x' leaves"},
        {unit("ExecStart=/bin/a\nStateDirectory=a/./b\n"), false, {}, "", "", "leaves its base folder"},
        {unit("ExecStart=/bin/a\nStateDirectory=/var/lib/a\n"), false, {}, "", "", "'/var/lib/a' is no relative path"},
        {unit("ExecStart=/bin/a\nStateDirectory=a:b\n"), false, {}, "", "", "a link beside the folder"},
        {unit("ExecStart=/bin/a\nStateDirectory=a\nStateDirectoryMode=0999\n"), false, {}, "", "",
         "StateDirectoryMode=0999 is no mode"},
        {unit("User=www\nAmbientCapabilities=~CAP_SYS_TIME\nExecStart=/bin/a\n"), false, {}, "", "",
         "not a list of capabilities granted"},
        {unit("User=www\nExecStart=!!!/bin/a\n"), false, {}, "", "", "unknown prefix ('!!!')"},
        {unit("User=a b\nExecStart=/bin/a\n"), false, {}, "", "", "runs as 'a b'"},
        // A user made for the unit: a system user of its own, its group of its name.
        {unit("User=www\nDynamicUser=yes\nExecStart=/bin/a\n"), true, {"/bin/a"}, "100 200 [200,5] []", "", ""},
        {unit("User=www\nType=forking\nExecStart=/bin/a\n"), false, {}, "", "", "Type=forking"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        unit_verdict v = judge_unit("a.service", settings_of({r.text}), {});
        EXPECT_EQ(v.convertible, !r.argv.empty()) << v.reason;
        if (r.argv.empty()) {
            EXPECT_NE(v.reason.find(r.reason), std::string::npos) << v.reason;
            continue;
        }
        EXPECT_EQ(v.through_run_unit, r.through);
        EXPECT_EQ(v.words, r.argv);
        EXPECT_EQ(start_plan_text(v, true), r.start);
        std::string folders;
        for (const unit_folder &f : v.folders) {
            char mode[8];
            snprintf(mode, sizeof mode, "%o", f.mode);
            folders += (folders.empty() ? "" : " ") + f.path + ":" + mode + (f.for_user ? "*" : "");
        }
        EXPECT_EQ(folders, r.folders);
        EXPECT_EQ(has_note(v, "velmora run-unit starts it"), r.through);
    }
    // The unit's variables go to the process through run-unit, the files'
    // after Environment='s, read at each start: no note about either.
    unit_verdict v = judge_unit("a.service",
                                settings_of({unit("User=www\nEnvironment=A=1 B=2\nEnvironmentFile=/etc/default/a\n"
                                                  "ExecStart=/bin/a $B\n")}),
                                {env_file("/etc/default/a", false, "B=3\nC=4\n")});
    ASSERT_TRUE(v.convertible) << v.reason;
    EXPECT_EQ(v.words, Words({"/bin/a", "3"}));
    EXPECT_EQ(v.environment, (unit_environment{{"A", "1"}, {"B", "2"}, {"B", "3"}, {"C", "4"}}));
    EXPECT_FALSE(has_note(v, "not in the process's environment"));
    EXPECT_FALSE(has_note(v, "taken as it is now"));
}

// What a folder step changes on the folder it finds: owner and group
// together when either is not the unit's, the mode when it differs, and
// nothing on a parent or on the owner of a folder that stays root's.
TEST(AdminUnits, RunUnitFolderChanges) {
    const folder_step named{"/var/lib/a", 0750, true, true}, config{"/etc/a", 0755, true, false},
        parent{"/var/lib", 0755, false, false};
    struct row {
        const folder_step *step;
        unsigned have_uid, have_gid, have_mode;
        bool owner, mode;
    } rows[] = {
        {&named, 100, 200, 040750, false, false},
        {&named, 100, 0, 040750, true, false},    // only the group is wrong
        {&named, 0, 200, 040750, true, false},    // only the owner is wrong
        {&named, 0, 0, 040755, true, true},
        {&named, 100, 200, 042750, false, true},  // a set-group-id bit it should not have
        {&config, 100, 200, 040755, false, false},
        {&config, 0, 0, 040700, false, true},
        {&parent, 5, 5, 040700, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.step->path + " " + std::to_string(r.have_uid) + ":" + std::to_string(r.have_gid));
        folder_change c = folder_step_change(*r.step, r.have_uid, r.have_gid, r.have_mode, 100, 200);
        EXPECT_EQ(c.owner, r.owner);
        EXPECT_EQ(c.mode, r.mode);
    }
    EXPECT_TRUE(folder_owner_allowed(0, 100));
    EXPECT_TRUE(folder_owner_allowed(100, 100));
    EXPECT_FALSE(folder_owner_allowed(101, 100));
    EXPECT_FALSE(folder_owner_allowed(100, 0));   // a unit of root's takes only root's folders
}

// The command's environment: run-unit's own, then the user's variables,
// then the unit's, each later assignment replacing an earlier one where it
// stands.
TEST(AdminUnits, RunUnitEnvironment) {
    const char *inherited[] = {"PATH=/usr/bin:/bin", "HOME=/", "RUNLEVEL=2", "odd", nullptr};
    unit_verdict v;
    v.user = "www";
    v.environment = {{"B", "1"}, {"PATH", "/opt/bin"}, {"B", "2"}, {"C", "x=y"}};
    EXPECT_EQ(unit_start_environment(inherited, v, "/home/www", "/bin/sh"),
              Words({"PATH=/opt/bin", "HOME=/home/www", "RUNLEVEL=2", "USER=www", "LOGNAME=www", "SHELL=/bin/sh",
                     "B=2", "C=x=y"}));
    v.user.clear();
    EXPECT_EQ(unit_start_environment(inherited, v, "/root", "/bin/sh"),
              Words({"PATH=/opt/bin", "HOME=/", "RUNLEVEL=2", "B=2", "C=x=y"}));
}

// The folders in the order they are made: each parent once and before its
// children, a parent that a setting names too getting that setting's mode
// and owner.
TEST(AdminUnits, FolderStepsMakeParentsFirst) {
    // Turns the steps into one string so that order, mode and marks are compared at once: '='
    // means that a setting named the folder itself, '*' that it is for the user. "/run:755
    // /run/a:750=*" is an unnamed parent followed by a named folder for the user.
    auto steps_of = [](const std::vector<unit_folder> &folders) {
        std::string out;
        for (const folder_step &s : unit_folder_steps(folders)) {
            char mode[8];
            snprintf(mode, sizeof mode, "%o", s.mode);
            out += (out.empty() ? "" : " ") + s.path + ":" + mode + (s.named ? "=" : "") + (s.for_user ? "*" : "");
        }
        return out;
    };
    // The two paths share no parent, so each brings its whole chain. Unnamed parents get 755 and
    // no mark even though the folder at the end is for the user: /run/systemd stays unmarked and
    // just /run/systemd/timesync carries "=*".
    EXPECT_EQ(steps_of({{"/run/systemd/timesync", 0755, true}, {"/var/lib/systemd/timesync", 0755, true}}),
              "/run:755 /run/systemd:755 /run/systemd/timesync:755=* /var:755 /var/lib:755 /var/lib/systemd:755 "
              "/var/lib/systemd/timesync:755=*");
    // The child /run/a/b is listed before its parent /run/a. The parent must still come first,
    // once, and with the 0750 and the owner of its own setting rather than the 755 of an unnamed
    // parent. /run is not repeated for the second folder, and /etc/c, which is not for the user,
    // lacks the '*'.
    EXPECT_EQ(steps_of({{"/run/a/b", 0700, true}, {"/run/a", 0750, true}, {"/etc/c", 0755, false}}),
              "/run:755 /run/a:750=* /run/a/b:700=* /etc:755 /etc/c:755=");
    EXPECT_EQ(steps_of({}), "");
}

// Made-up units for each rule: prefixes, specifiers, variables, types,
// dependencies, drop-ins that replace the command.
TEST(AdminUnits, RulesOfTheCommandLine) {
    auto unit = [](const std::string &service, const std::string &unit_section = "") {
        return "[Unit]\n" + unit_section + "[Service]\n" + service;
    };
    struct row {
        const char *name;
        std::vector<std::string> texts;
        Words words;         // empty: left out
        const char *reason;  // part of the reason when left out
    } rows[] = {
        {"a.service", {unit("ExecStart=-/bin/a x\n")}, {"/bin/a", "x"}, ""},
        {"a.service", {unit("ExecStart=+/bin/a\n")}, {"/bin/a"}, ""},
        {"a.service", {unit("ExecStart=@/bin/a b\n")}, {}, "another name ('@')"},
        {"a.service", {unit("Type=exec\nExecStart=/bin/a \"two words\" 'it''s' x\\ y\n")},
         {"/bin/a", "two words", "its", "x y"}, ""},
        {"a.service", {unit("ExecStart=/bin/a 'open\n")}, {}, "a quote is not closed"},
        {"a.service", {unit("ExecStart=/bin/a \\q\n")}, {}, "the escape \\q"},
        {"a.service", {unit("ExecStart=/bin/a ; /bin/b\n")}, {}, "several commands"},
        {"a.service", {unit("ExecStart=/bin/a \\\n  --long\n")}, {"/bin/a", "--long"}, ""},
        // The backslash and newline of a continued line stand for one blank.
        {"a.service", {unit("ExecStart=/bin/a\\\n--long\\\n# a comment between\n  -v\n")}, {"/bin/a", "--long", "-v"}, ""},
        {"a.service", {unit("Environment=A=1\\\nB=2\nExecStart=/bin/a ${A} ${B}\n")}, {"/bin/a", "1", "2"}, ""},
        {"getty@tty3.service", {unit("ExecStart=/sbin/g %i %I %n %N %p %t/x 100%%\n")},
         {"/sbin/g", "tty3", "tty3", "getty@tty3.service", "getty@tty3", "getty", "/run/x", "100%"}, ""},
        {"run@var-lib-x.service", {unit("ExecStart=/bin/r %I\n")}, {"/bin/r", "var/lib/x"}, ""},
        {"a.service", {unit("ExecStart=/bin/a %h\n")}, {}, "specifier %h"},
        {"a.service", {unit("Environment=\"OPTS=-v -q\" ONE=1\nExecStart=/bin/a $OPTS ${ONE} --n=${ONE}x $$HOME\n")},
         {"/bin/a", "-v", "-q", "1", "--n=1x", "$HOME"}, ""},
        {"a.service", {unit("Environment=E=\nExecStart=/bin/a $E ${E}\n")}, {"/bin/a", ""}, ""},
        {"a.service", {unit("ExecStart=:/bin/a $X\n")}, {"/bin/a", "$X"}, ""},
        {"a.service", {unit("ExecStart=/bin/a --x=$X\n")}, {}, "uses '$'"},
        {"a.service", {unit("Type=oneshot\nExecStart=/bin/a\nRemainAfterExit=yes\n")}, {"/bin/a"}, ""},
        {"a.service", {unit("Type=oneshot\nExecStart=/bin/a\nExecStart=/bin/b\n")}, {}, "several ExecStart="},
        // A bus daemon stays in the foreground; the bus name is the daemon's business.
        {"avahi-daemon.service", {unit("Type=dbus\nBusName=org.freedesktop.Avahi\nExecStart=/usr/sbin/avahi-daemon -s\n")},
         {"/usr/sbin/avahi-daemon", "-s"}, ""},
        {"a.service", {unit("Type=simple\nExecStart=/bin/a\nExecStart=/bin/b\n")}, {}, "several ExecStart="},
        {"a.service", {unit("Type=simple\n")}, {}, "no ExecStart="},
        {"a.service", {unit("ExecStart=/bin/a\n", "Requires=b.service\n")}, {}, "depends on b.service (Requires=)"},
        {"a.service", {unit("ExecStart=/bin/a\n", "BindsTo=dev-x.device\n")}, {}, "depends on dev-x.device"},
        {"a.service", {unit("ExecStart=/bin/a\n", "Requires=network-online.target\n")}, {"/bin/a"}, ""},
        {"a.service", {unit("ExecStart=/bin/a\nUser=root\n")}, {"/bin/a"}, ""},
        {"a.service", {unit("ExecStart=/bin/a\nDynamicUser=yes\n")}, {"/bin/a"}, ""},
        {"a.service", {unit("ExecStart=/bin/a\nWorkingDirectory=/srv\n")}, {}, "WorkingDirectory="},
        {"a.service", {unit("ExecStart=/bin/a\nWorkingDirectory=/\n")}, {"/bin/a"}, ""},
        {"a.service", {unit("ExecStart=/bin/a\n"), "[Service]\nExecStart=\nExecStart=/bin/b -x\n"}, {"/bin/b", "-x"}, ""},
        {"a.service", {unit("ExecStart=/bin/a\n"), "[Service]\nExecStart=/bin/b\n"}, {}, "several ExecStart="},
        {"a.service", {unit("ExecStart=/bin/a\n"), "[Service]\nType=forking\n"}, {}, "Type=forking"},
        {"a.service", {unit("EnvironmentFile=/etc/default/a\nExecStart=/bin/a\n")}, {}, "cannot read /etc/default/a"},
    };
    for (const row &r : rows) {
        unit_settings s = settings_of(r.texts);
        std::vector<environment_file> files;
        for (const std::string &path : unit_values(s, "Service.EnvironmentFile"))
            files.push_back(env_file(path[0] == '-' ? path.substr(1) : path, path[0] == '-', nullptr));
        unit_verdict v = judge_unit(r.name, s, files);
        SCOPED_TRACE(r.texts.back());
        EXPECT_EQ(v.convertible, !r.words.empty()) << v.reason;
        if (r.words.empty()) {
            EXPECT_NE(v.reason.find(r.reason), std::string::npos) << v.reason;
        } else {
            EXPECT_EQ(v.words, r.words);
        }
    }
}

// Environment files in the unit-file dialect.
TEST(AdminUnits, EnvironmentFiles) {
    using Vars = std::vector<std::pair<std::string, std::string>>;
    // Variables are compared for accepted texts alone. A refused text, such as one with an open
    // quote or a name beginning with a digit, has an empty list in its row as a filler, not as a
    // claim about what the parser leaves behind.
    struct row {
        const char *text;
        bool ok;
        Vars variables;
    } rows[] = {
        {"A=1\n# c\n; c\n\nB = two words  \nC=\"q \\\"x\\\" $y\"\nD='s \\n'\nE=\n", true,
         {{"A", "1"}, {"B", "two words"}, {"C", "q \"x\" $y"}, {"D", "s \\n"}, {"E", ""}}},
        {"A=one\\\ntwo\n", true, {{"A", "onetwo"}}},
        {"A=\"open\n", false, {}},
        {"export A=1\n", false, {}},
        {"1A=x\n", false, {}},
    };
    for (const row &r : rows) {
        // A fresh list for each row keeps one text's variables out of the next comparison.
        Vars got;
        std::string problem;
        EXPECT_EQ(parse_environment_text(r.text, &got, &problem), r.ok) << r.text << problem;
        if (r.ok) {
            EXPECT_EQ(got, r.variables) << r.text;
        }
    }
}

// Whatever words a unit runs, the table command pid 1 makes of them runs
// the same words, plain where pid 1 splits them itself, quoted for the
// shell otherwise; and a command the table cannot hold is refused.
TEST(AdminUnits, TableCommandRunsTheSameWords) {
    // The cases cover both routes. The first is plain; the second has blanks and semicolons inside
    // one word; the fourth gathers quotes, a dollar sign, backquotes, a comment sign, a glob, a
    // tilde and an empty word, all of which a shell would expand, drop or split if they were not
    // quoted. The fifth has sixteen words and so tests a long argument list.
    const Words cases[] = {
        {"/usr/sbin/rsyslogd", "-n", "-iNONE"},
        {"/usr/sbin/nginx", "-g", "daemon on; master_process on;"},
        {"/usr/bin/dbus-daemon", "--system", "--address=systemd:", "--nofork"},
        {"/bin/a", "it's", "\"q\"", "$HOME", "`x`", "a#b", "*", "~", ""},
        {"/bin/a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"},
        {"/opt/x=y/bin"},
    };
    for (const Words &words : cases) {
        std::string command, problem;
        ASSERT_TRUE(table_command_for(words, &command, &problem)) << problem;
        // Strictly less than COMMAND_SIZE, so that the command still fits with a terminating zero.
        // Without this check a command could come back with the right words here and yet be too
        // long for the table.
        EXPECT_LT(command.size(), static_cast<size_t>(COMMAND_SIZE));
        // The round trip is the real test: words to command, command back to words through the
        // splitting that pid 1 uses. The exact quoting is left free, so a change of quoting style
        // passes as long as the words survive.
        EXPECT_EQ(words_run_for(command), words) << command;
    }
    // The function object is called on the spot to turn the two words into a command inside the
    // expression. Its result and problem are not checked separately: a refusal would leave no
    // usable command and so could not give the expected words.
    EXPECT_EQ(words_run_for([] {
                  std::string c, p;
                  table_command_for({"/usr/sbin/cron", "-f"}, &c, &p);
                  return c;
              }()),
              Words({"/usr/sbin/cron", "-f"}));
    std::string command, problem;
    // The second word has 130 characters and is over the limit by itself, so the refusal does not
    // depend on how the words are joined or quoted.
    EXPECT_FALSE(table_command_for({"/bin/a", std::string(130, 'x')}, &command, &problem));
    EXPECT_NE(problem.find("longer than the 127 characters"), std::string::npos) << problem;
    // A newline would end the table line in the middle of the command, and no quoting helps
    // against that, because the table is read line by line. An empty list is refused too, as it
    // names no program to run.
    EXPECT_FALSE(table_command_for({"/bin/a", "new\nline"}, &command, &problem));
    EXPECT_FALSE(table_command_for({}, &command, &problem));
}

// The rows show the rule step by step. A name is cut to four letters or digits, with '-' and '_'
// skipped; if that is taken, a number is put at the end within the four characters, so "rsys"
// becomes "rsy1" and then "rsy3" when 1 and 2 are taken. "ab" has room and becomes "ab1", "a" gets
// to "a10" after nine numbers, and a name with no usable character gives "u".
TEST(AdminUnits, IdsAreShortAndUnique) {
    struct row {
        const char *unit;
        std::vector<std::string> taken;
        const char *id;
    } rows[] = {
        {"rsyslog.service", {}, "rsys"},
        {"rsyslog.service", {"rsys"}, "rsy1"},
        {"rsyslog.service", {"rsys", "rsy1", "rsy2"}, "rsy3"},
        {"ab.service", {"ab"}, "ab1"},
        {"getty@tty1.service", {}, "gett"},
        {"x-y_z.service", {}, "xyz"},
        {"@-.service", {}, "u"},
        {"a.service", {"a", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}, "a10"},
    };
    for (const row &r : rows) EXPECT_EQ(table_id_for(r.unit, r.taken), r.id) << r.unit;
}

namespace {

// Links in this folder are what make a service enabled in these tests. The trailing slash is
// needed because the names are appended to it directly.
const char WANTS[] = "/etc/systemd/system/multi-user.target.wants/";

}  // namespace

// A converted machine's tree: the report says for every enabled service
// whether a script or the table keeps it, gives a line or a reason, and its
// whole output is a table that pid 1's loader reads without a message.
TEST(AdminUnits, ReportOfAMachine) {
    scratch_root root;
    ASSERT_FALSE(root.path.empty());
    root.file("/lib/systemd/system/rsyslog.service", rsyslog_unit);
    root.file("/lib/systemd/system/cron.service", cron_unit);
    root.file("/etc/default/cron", "EXTRA_OPTS='-L 5'\n");
    root.file("/usr/lib/systemd/system/ssh.service", ssh_unit);
    root.file("/lib/systemd/system/nginx.service", nginx_unit);
    // The getty as Debian 12's systemd ships it, kept by the table's own
    // getty line; a Type=idle service of the same kind is left out.
    root.file("/lib/systemd/system/getty@.service",
              "[Service]\nExecStart=-/sbin/agetty -o '-p -- \\\\u' --noclear - $TERM\nType=idle\n");
    root.file("/lib/systemd/system/idle.service", "[Service]\nType=idle\nExecStart=/sbin/idle\n");
    root.file("/lib/systemd/system/web.service", "[Service]\nExecStart=/usr/sbin/web\n");
    // A oneshot runs once, at boot.
    root.file("/lib/systemd/system/e2scrub_reap.service",
              "[Service]\nType=oneshot\nExecStart=/sbin/e2scrub_all -A -r\n[Install]\nWantedBy=default.target\n");
    root.link("/etc/systemd/system/default.target.wants/e2scrub_reap.service", "/lib/systemd/system/e2scrub_reap.service");
    root.file("/lib/systemd/system/masked.service", "[Service]\nExecStart=/bin/masked\n");
    root.file("/lib/systemd/system/late.service", "[Service]\nExecStart=/usr/bin/late\n");
    root.file("/lib/systemd/system/local.service", "[Service]\nExecStart=/usr/bin/local --old\n");
    root.file("/lib/systemd/system/timed.service",
              "[Service]\nUser=timed\nStateDirectory=timed\nExecStart=/usr/bin/timed -v\n");
    // A user of its own that the machine lacks: run-unit would fail at
    // every start. Users and groups by name or number.
    root.file("/lib/systemd/system/ghost.service", "[Service]\nUser=ghost\nExecStart=/usr/bin/ghost\n");
    root.file("/lib/systemd/system/nogroup.service", "[Service]\nUser=998\nGroup=spooks\nExecStart=/usr/bin/ng\n");
    root.file("/etc/passwd", "root:x:0:0::/root:/bin/sh\ntimed:x:998:998::/:/usr/sbin/nologin\n");
    root.file("/etc/group", "root:x:0:\ntimed:x:998:\n");
    // The administrator's own copy in /etc wins over the package's, and a
    // drop-in replaces its command.
    root.file("/etc/systemd/system/local.service", "[Service]\nExecStart=/usr/bin/local --mine\n");
    root.file("/etc/systemd/system/late.service.d/10-x.conf", "[Service]\nExecStart=\nExecStart=/usr/bin/late -x\n");
    root.file("/lib/systemd/system/late.service.d/10-x.conf", "[Service]\nExecStart=/usr/bin/hidden\n");
    // Only *.conf files are drop-ins: an editor's or the package tool's
    // leftovers beside them are not.
    root.file("/etc/systemd/system/late.service.d/10-x.conf~", "[Service]\nExecStart=/usr/bin/hidden\n");
    root.file("/etc/systemd/system/late.service.d/10-x.conf.dpkg-old", "[Service]\nExecStart=\nExecStart=/usr/bin/hidden\n");
    root.link("/etc/systemd/system/masked.service", "/dev/null");
    for (const char *name :
         {"rsyslog", "cron", "ssh", "nginx", "web", "masked", "late", "local", "idle", "timed", "ghost", "nogroup"})
        root.link(std::string(WANTS) + name + ".service", std::string("/lib/systemd/system/") + name + ".service");
    root.link(std::string(WANTS) + "gone.service", "/lib/systemd/system/gone.service");
    root.link("/etc/systemd/system/getty.target.wants/getty@tty1.service", "../../../lib/systemd/system/getty@.service");
    root.link("/etc/systemd/system/timers.target.wants/apt-daily.timer", "/lib/systemd/system/apt-daily.timer");
    // Scripts: ssh by its file name, web by a Provides word; nginx's
    // program is in the table already; the table holds id "rsys".
    root.file("/etc/init.d/ssh", "#!/bin/sh\n");
    root.file("/etc/init.d/webserver",
              "#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          webserver web\n# Default-Start:     2 3 4 5\n"
              "### END INIT INFO\n");
    root.file("/etc/inittab", "id:2:initdefault:\nrsys:2345:respawn:/bin/other\nng:2345:respawn:/usr/sbin/nginx -g x\n"
                              "1:2345:respawn:/sbin/agetty --noclear tty1 linux\n");

    std::string out, err;
    int status = run_units({"--root", root.path}, &out, &err);
    EXPECT_EQ(status, ADMIN_OK) << out << err;   // the report was made, whatever it left out
    EXPECT_EQ(err, "");
    const std::string expected_parts[] = {
        "# 6 with a table line, 4 left out\n",
        "e2sc::boot:/sbin/e2scrub_all -A -r\n",
        "#   ghost.service: runs as ghost (User=), which /etc/passwd does not name\n",
        "#   nogroup.service: runs as spooks (Group=), which /etc/group does not name\n",
        "# timed.service (/lib/systemd/system/timed.service)\n"
        "#   velmora run-unit starts it as timed, making /var/lib/timed\n"
        "time:2345:respawn:/usr/sbin/velmora run-unit timed.service\n",
        "rsy1:2345:respawn:/usr/sbin/rsyslogd -n -iNONE\n",
        "#   $EXTRA_OPTS is taken as it is now: '-L 5'\ncron:2345:respawn:/usr/sbin/cron -f -L 5\n",
        "late:2345:respawn:/usr/bin/late -x\n",
        "# local.service (/etc/systemd/system/local.service)\nloca:2345:respawn:/usr/bin/local --mine\n",
        "#   idle.service: Type=idle is not a process that stays in the foreground\n",
        "#   getty@tty1.service: the table's line \"1\"\n",
        "#   gone.service: the link /etc/systemd/system/multi-user.target.wants/gone.service leads to no unit file\n",
        "#   ssh.service: /etc/init.d/ssh\n",
        "#   web.service: /etc/init.d/webserver\n",
        "#   nginx.service: the table's line \"ng\"\n",
        "#   apt-daily.timer: no timer file to read\n",
    };
    for (const std::string &part : expected_parts) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    EXPECT_EQ(out.find("masked"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    // nginx is kept by the table, not left out for being a forking one.
    EXPECT_EQ(out.find("Type=forking"), std::string::npos) << out;

    // Appended to the machine's table, the report adds its lines and
    // nothing that pid 1 would reject.
    std::string table = read_file(root.path + "/etc/inittab") + out;
    write_file(root.path + "/etc/inittab", table);
    table_report report = read_table_report(root.path + "/etc/inittab");
    EXPECT_TRUE(report.messages.empty()) << report.messages[0];
    std::vector<std::string> ids;
    for (const table_entry &t : report.entries) ids.push_back(t.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"id", "rsys", "ng", "1", "cron", "e2sc", "late", "loca", "rsy1", "time", "~~"}));
    // Run again on the table that holds its lines, the report finds every
    // service kept, the run-unit one too: nothing is suggested twice.
    std::string again;
    run_units({"--root", root.path}, &again, &err);
    EXPECT_NE(again.find("# 0 with a table line, 4 left out\n"), std::string::npos) << again;
    EXPECT_NE(again.find("#   timed.service: the table's line \"time\"\n"), std::string::npos) << again;

    // Nothing enabled: nothing to do, status 0; no unit folder: status 2.
    scratch_root empty;
    empty.folders("/etc/systemd/system");
    out.clear();
    EXPECT_EQ(run_units({"--root", empty.path}, &out, &err), ADMIN_OK) << out;
    EXPECT_NE(out.find("# 0 with a table line, 0 left out"), std::string::npos) << out;
    EXPECT_EQ(run_units({"--root", empty.path + "/nowhere"}, &out, &err), ADMIN_UNREADABLE);
    EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
    EXPECT_EQ(run_units({"--bogus"}, &out, &err), ADMIN_UNREADABLE);
}

// run-unit refuses bad use and a unit it cannot find before it touches
// anything.
TEST(AdminUnits, RunUnitRefusesWhatItCannotStart) {
    // The four kinds of bad use are no name, two names, a name with a path in it and an option in
    // place of a name. The path matters because a name must not lead out of the unit folders.
    for (const Words &args : {Words{}, Words{"a.service", "b.service"}, Words{"../a.service"}, Words{"--root"}}) {
        std::string err;
        EXPECT_EQ(run_run_unit(args, &err), ADMIN_UNREADABLE);
        EXPECT_NE(err.find("usage: velmora run-unit NAME.service"), std::string::npos) << err;
    }
    std::string err;
    // The usage is right this time, so the status changes from unreadable to rejected and the
    // message names the unit. It is compared whole, which also shows that no usage text is added.
    EXPECT_EQ(run_run_unit({"velmora-no-such-unit.service"}, &err), ADMIN_REJECTED);
    EXPECT_EQ(err, "velmora run-unit: velmora-no-such-unit.service: no unit file to read\n");
}

namespace {

// Control characters in what a report quotes (a word made by a "\n" escape,
// a unit's file name) stay inside their comment line: appended to a table,
// the report adds no line of its own making.
TEST(AdminUnits, ReportQuotesControlCharactersInsideItsComments) {
    scratch_root root;
    ASSERT_FALSE(root.path.empty());
    // In the unit file the \n is a backslash and a letter; it turns into a real newline when the
    // value's escapes are read. Printed raw in the reason, it would end the comment and leave
    // "evil:2345:respawn:/bin/evil" as a line of the table.
    root.file("/lib/systemd/system/bad.service",
              "[Service]\nEnvironment=-/x\\nevil:2345:respawn:/bin/evil\nExecStart=/bin/bad\n");
    root.file("/lib/systemd/system/odd.service", "[Service]\nExecStart=/bin/odd\n");
    root.file("/lib/systemd/system/forking.service", "[Service]\nType=forking\nExecStart=/bin/forking\n");
    root.link(std::string(WANTS) + "bad.service", "/lib/systemd/system/bad.service");
    // Here the newlines are real ones in the link's file name. This unit converts, so its name is
    // printed in the comment above its table line, while the name with a newline made next belongs
    // to a unit that is left out. Both places in the report are thus covered.
    root.link(std::string(WANTS) + "odd\nbad:2345:respawn:evil\n.service", "/lib/systemd/system/odd.service");
    root.link(std::string(WANTS) + "fork\ning.service", "/lib/systemd/system/forking.service");
    root.file("/etc/inittab", "id:2:initdefault:\n");
    std::string out, err;
    run_units({"--root", root.path}, &out, &err);
    EXPECT_NE(out.find("#   bad.service: Environment=: '-/x\\nevil:2345:respawn:/bin/evil' is no NAME=VALUE\n"),
              std::string::npos) << out;
    // The newline must appear as a backslash and an n, which keeps the whole name on the comment
    // line that begins with '#'.
    EXPECT_NE(out.find("# odd\\nbad:2345:respawn:evil\\n.service ("), std::string::npos) << out;
    // The table is written anew with one line of its own before the report, so whatever else the
    // reader finds must come from the report.
    write_file(root.path + "/etc/inittab", "id:2:initdefault:\n" + out);
    table_report report = read_table_report(root.path + "/etc/inittab");
    EXPECT_TRUE(report.messages.empty()) << report.messages[0] << "\n" << out;
    std::vector<std::string> ids;
    for (const table_entry &t : report.entries) ids.push_back(t.id);
    // One service line is expected. Its id is taken from the name "odd\nbad:...", where the
    // newline is skipped like any other character that is no letter or digit: o, d, d, b. An entry
    // called "evil", "bad" or "ing" here would mean that a quoted newline had broken out of its
    // comment.
    EXPECT_EQ(ids, (std::vector<std::string>{"id", "oddb", "~~"})) << out;
}

}  // namespace
