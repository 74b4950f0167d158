// The admin tool on the files of a real boot: velmora runs as pid 1 in the
// sandbox, and the admin tool runs inside the same root, on the real paths,
// where the pids in utmp are the pids it can see.
#include <gtest/gtest.h>

#if VELMORA_HAVE_PNG
#include <png.h>
#endif
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"

namespace {

const char ADMIN[] = "/sbin/velmora";

void install_admin_tool(sandbox &box) { box.write(ADMIN, read_host_file(VELMORA_ADMIN_BINARY), 0755); }

// The system log of the boot as a log file inside the root, one message a
// line behind the identity, as a system logger writes it.
void write_log_file(sandbox &box, const std::string &inside) {
    std::string text;
    for (const std::string &message : box.syslog()) text += "Dec 24 04:00:00 box init: " + message + "\n";
    box.write(inside, text);
}

bool has_record(sandbox &box, const std::string &id, int type) {
    return !test_records::records_of(box.utmp_path(), id, type).empty();
}

// A state file line as velmora-rc writes it, times in microseconds.
std::string state_line(const std::string &name, const std::string &state, int64_t start_us, int64_t end_us,
                       const std::string &exit, const std::string &waited) {
    auto stamp = [](int64_t us) {
        if (us < 0) return std::string("-");
        char text[40];
        snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                 static_cast<long long>(us % 1000000));
        return std::string(text);
    };
    return name + "\tstart\t" + state + "\t" + stamp(start_us) + "\t" + stamp(end_us) + "\t" + exit + "\t" + waited + "\n";
}

// The time of the boot's first record in wtmp, in microseconds.
int64_t boot_origin_us(sandbox &box) {
    for (const test_records::account_record &rec : test_records::read_records(box.wtmp_path()))
        if (rec.type == INIT_PROCESS || rec.type == BOOT_TIME)
            return static_cast<int64_t>(rec.seconds) * 1000000 + rec.microseconds;
    return -1;
}

// The names in a folder of the host, "." and ".." left out.
std::vector<std::string> sorted_names(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}


}  // namespace

// A table with a rejected line: pid 1 logs it at boot, and the check of the
// same file prints exactly that message.
TEST(AdminSandbox, CheckPrintsWhatPidOneLoggedAtBoot) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab(
        "id:3:initdefault:\n"
        "r:3:respawn:/bin/sleep 1000\n"
        "bad:3:sometimes:/bin/true\n"
        "r:2:once:/bin/true\n");
    install_admin_tool(box);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_syslog("duplicate ID field"));

    std::vector<std::string> logged;
    for (const std::string &m : box.syslog())
        if (m.rfind("/etc/inittab[", 0) == 0) logged.push_back(m);
    ASSERT_EQ(logged.size(), 2u);
    sandbox_result r = box.run({ADMIN, "check"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(logged[0] + "\n" + logged[1] + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("added: no entry serves level S"), std::string::npos) << r.out;
    // Status lists the line pid 1 added among the entries, marked so.
    sandbox_result status = box.run({ADMIN, "status"});
    size_t fallback = status.out.find("\n  ~~    S ");
    ASSERT_NE(fallback, std::string::npos) << status.out;
    EXPECT_NE(status.out.find("(added by pid 1", fallback), std::string::npos) << status.out;
}

// Running, ended, never started and throttled entries of a real boot, and
// the exit status turning to 0 once the throttled entry has left the table.
TEST(AdminSandbox, StatusOfARealBoot) {
    REQUIRE_SANDBOX();
    sandbox box;
    const std::string table =
        "id:3:initdefault:\n"
        "si::sysinit:/bin/true\n"
        "r:3:respawn:/bin/sleep 1000\n"
        "o:3:once:/bin/true\n"
        "n:5:respawn:/bin/sleep 2000\n"
        "~~:S:wait:/bin/sh -l\n";
    box.inittab(table + "f:3:respawn:/bin/false\n");
    install_admin_tool(box);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_syslog("Id \"f\" respawning too fast", 60));
    ASSERT_TRUE(sandbox::wait_for([&] { return box.find("sleep 1000").size() == 1; }));
    ASSERT_TRUE(sandbox::wait_for([&] { return has_record(box, "o", DEAD_PROCESS); }));
    pid_t running = box.find("sleep 1000")[0].pid;
    write_log_file(box, "/var/log/syslog");

    sandbox_result r = box.run({ADMIN, "status", "--log", "/var/log/syslog"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("Run level 3, previous none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("running (pid " + std::to_string(running) + ")"), std::string::npos) << r.out;

    sandbox_result j = box.run({ADMIN, "status", "--json", "--log", "/var/log/syslog"});
    EXPECT_EQ(j.status, 3) << j.err;
    struct row {
        const char *id;
        std::string fields;
    } rows[] = {
        {"r", "\"state\":\"running\",\"pid\":" + std::to_string(running) + ",\"throttled\":0"},
        {"o", "\"state\":\"ended\""},
        {"si", "\"state\":\"ended\""},
        {"n", "\"state\":\"never started\",\"pid\":null"},
        {"f", "\"state\":\"ended\""},
        {"f", "\"throttled\":1,\"last_throttle\":\"Dec 24 04:00:00 box init: Id \\\"f\\\" respawning too fast: "
              "disabled for 5 minutes\""},
    };
    EXPECT_EQ(j.out.rfind("{\"runlevel\":\"3\",\"previous\":null,", 0), 0u) << j.out;
    for (const row &w : rows) {
        size_t at = j.out.find(std::string("{\"id\":\"") + w.id + "\"");
        ASSERT_NE(at, std::string::npos) << w.id;
        size_t end = j.out.find('}', at);
        EXPECT_NE(j.out.substr(at, end - at).find(w.fields), std::string::npos) << j.out.substr(at, end - at);
    }

    // Without the throttled entry every respawn entry of level 3 runs.
    box.inittab(table);
    ASSERT_TRUE(control_sandbox::wait_channel(box));
    ASSERT_EQ(box.run({"/sbin/init", "q"}).status, 0);
    ASSERT_TRUE(box.wait_syslog("Re-reading inittab"));
    sandbox_result after = box.run({ADMIN, "status", "--log", "/var/log/syslog"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
}

// The timeline of a real boot: the sysinit step before the boot record, the
// bootwait and boot steps after it, the level entered after the bootwait
// step ended; and a chart written where asked.
TEST(AdminSandbox, BootTimelineOfARealBoot) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab(
        "id:3:initdefault:\n"
        "s1::sysinit:/bin/sleep 0.3\n"
        "s2::sysinit:/bin/true\n"
        "bw::bootwait:/bin/sleep 0.2\n"
        "bt::boot:/bin/sleep 1000\n"
        "r:3:respawn:/bin/sleep 2000\n");
    install_admin_tool(box);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_syslog("Entering runlevel: 3"));

    sandbox_result r = box.run({ADMIN, "boot", "--svg", "/tmp/boot.svg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("entered level 3"), std::string::npos) << r.out;
    // The boot entry still runs, so it leads; each step once; the level-3
    // entry is no boot step.
    size_t steps = r.out.find("Steps, longest first:");
    ASSERT_NE(steps, std::string::npos) << r.out;
    std::string rows = r.out.substr(steps);
    EXPECT_NE(rows.find("bt    boot"), std::string::npos) << rows;
    EXPECT_NE(rows.find("running"), std::string::npos) << rows;
    EXPECT_LT(rows.find("bt    boot"), rows.find("bw    bootwait")) << rows;
    for (const char *id : {"s1    sysinit", "s2    sysinit", "bw    bootwait", "bt    boot"})
        EXPECT_EQ(count_of(rows, id), 1u) << id << "\n" << rows;
    EXPECT_EQ(rows.find("sleep 2000"), std::string::npos) << rows;

    // The order the records give, whatever the durations.
    std::vector<test_records::account_record> wtmp = test_records::read_records(box.wtmp_path());
    auto index_of = [&](int type, const std::string &id) {
        for (size_t i = 0; i < wtmp.size(); i++)
            if (wtmp[i].type == type && wtmp[i].id == id) return static_cast<int>(i);
        return -1;
    };
    EXPECT_LT(index_of(DEAD_PROCESS, "s2"), index_of(BOOT_TIME, "~~"));
    EXPECT_LT(index_of(BOOT_TIME, "~~"), index_of(INIT_PROCESS, "bw"));
    EXPECT_LT(index_of(DEAD_PROCESS, "bw"), index_of(RUN_LVL, "~~"));

    std::string svg = box.read("/tmp/boot.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(count_of(svg, "</title></rect>"), 4u) << svg;
}

namespace {

#if VELMORA_HAVE_PNG
// Counts, per colour, the pixels of a PNG file that have exactly that
// colour. Returns false when the file is no readable PNG.
bool count_colours(const std::string &path, const std::vector<std::string> &colours, std::vector<long> *counts,
                   int *width, int *height) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    counts->assign(colours.size(), 0);
    for (size_t c = 0; c < colours.size(); c++) {
        unsigned r, g, b;
        if (sscanf(colours[c].c_str(), "#%02x%02x%02x", &r, &g, &b) != 3) return false;
        for (size_t at = 0; at + 2 < pixels.size(); at += 3)
            if (pixels[at] == r && pixels[at + 1] == g && pixels[at + 2] == b) (*counts)[c]++;
    }
    return true;
}

std::string browser_path() {
    for (const char *candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(candidate, X_OK) == 0) return candidate;
    return "";
}

// A headless browser's screenshot of `page`; the browser's own output goes
// to `log`. Returns the browser's exit status.
int screenshot(const std::string &browser, const std::string &page, const std::string &png, const std::string &log) {
    char profile[] = "/tmp/velmora-browser-XXXXXX";
    if (!mkdtemp(profile)) return -1;
    std::string command = "timeout 120 " + browser +
                          " --headless --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --user-data-dir=" + std::string(profile) + (geteuid() == 0 ? " --no-sandbox" : "") +
                          " --window-size=1000,400 --screenshot=" + png + " file://" + page + " >" + log + " 2>&1";
    int status = system(command.c_str());
    std::string cleanup = std::string("rm -rf ") + profile;
    if (system(cleanup.c_str()) != 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

}  // namespace

// The chart of a real boot as a browser shows it: every bar colour is on the
// screen: the half-second steps and scripts as wide bars, the instant step
// as a sliver.
TEST(AdminSandbox, BootChartShowsInABrowser) {
    REQUIRE_SANDBOX();
#if !VELMORA_HAVE_PNG
    FAIL() << "built without libpng (Debian: libpng-dev), so the screenshot cannot be read";
#else
    // tools/setup installs the browser; without it the chart goes unchecked,
    // which must not pass unnoticed.
    std::string browser = browser_path();
    ASSERT_FALSE(browser.empty()) << "no chromium to render the chart (Debian: chromium)";
    sandbox box;
    box.inittab(
        "id:3:initdefault:\n"
        "si::sysinit:/bin/sleep 0.5\n"
        "bw::bootwait:/bin/sleep 0.5\n"
        "bt::boot:/bin/true\n");
    install_admin_tool(box);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_syslog("Entering runlevel: 3"));
    // Two init scripts of half a second, one started, one failed.
    int64_t origin = boot_origin_us(box);
    ASSERT_GE(origin, 0);
    box.write("/run/velmora/rc.state", "velmora-rc-state\t1\t3\n" +
                                           state_line("udev", "started", origin + 100000, origin + 600000, "0", "-") +
                                           state_line("nginx", "failed", origin + 600000, origin + 1100000, "1", "udev"));
    sandbox_result r = box.run({ADMIN, "boot", "--svg", "/tmp/boot.svg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string png = box.outside("/tmp/boot.png"), log = box.outside("/tmp/browser.log");
    ASSERT_EQ(screenshot(browser, box.outside("/tmp/boot.svg"), png, log), 0) << read_host_file(log);
    std::vector<long> counts;
    int width = 0, height = 0;
    ASSERT_TRUE(count_colours(png, {ADMIN_COLOUR_SYSINIT, ADMIN_COLOUR_BOOTWAIT, ADMIN_COLOUR_BOOT, ADMIN_COLOUR_RC,
                                    ADMIN_COLOUR_RC_FAILED},
                              &counts, &width, &height))
        << png;
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 400);
    // The two half-second steps are bars many pixels wide; the instant boot
    // step is the narrowest bar the chart draws.
    EXPECT_GT(counts[0], 200) << "sysinit bar";
    EXPECT_GT(counts[1], 200) << "bootwait bar";
    EXPECT_GT(counts[2], 0) << "boot bar";
    EXPECT_GT(counts[3], 200) << "bar of the started script";
    EXPECT_GT(counts[4], 200) << "bar of the failed script";
    if (getenv("VELMORA_KEEP_SCREENSHOT")) {
        std::string copy = std::string("cp ") + png + " " + getenv("VELMORA_KEEP_SCREENSHOT");
        EXPECT_EQ(system(copy.c_str()), 0);
    }
#endif
}


// The init scripts of a running machine: the daemon whose pid file names a
// live process runs, the one whose pid is gone is dead, a failed start is
// reported, a daemon started by hand is found by its pid file; status
// exits 3 for the faults, and says so when the state file is broken.
TEST(AdminSandbox, StatusShowsTheInitScripts) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("id:3:initdefault:\nd:3:respawn:/bin/sleep 1000\nh:3:respawn:/bin/sleep 2000\n");
    install_admin_tool(box);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return box.find("sleep 1000").size() == 1 && box.find("sleep 2000").size() == 1; }));
    pid_t daemon = box.find("sleep 1000")[0].pid, by_hand = box.find("sleep 2000")[0].pid;
    ASSERT_TRUE(control_sandbox::wait_channel(box));

    box.script("/etc/init.d/daemon", "#!/bin/sh\nPIDDIR=/run/daemon\nPIDFILE=$PIDDIR/main.pid\n");
    box.write("/run/daemon/main.pid", std::to_string(daemon) + "\n");
    box.script("/etc/init.d/gone", "#!/bin/sh\n");
    // A pid above any the sandbox has given out.
    box.write("/run/gone.pid", "4000000\n");
    box.script("/etc/init.d/broken", "#!/bin/sh\nexit 1\n");
    box.script("/etc/init.d/byhand", "#!/bin/sh\n\tstart-stop-daemon --start --pidfile /run/hand.pid --exec /bin/sleep\n");
    box.write("/run/hand.pid", std::to_string(by_hand) + "\n");
    int64_t t = now_us() - 5000000;
    box.write("/run/velmora/rc.state", "velmora-rc-state\t1\t3\n" + state_line("daemon", "started", t, t + 250000, "0", "$local_fs") +
                                           state_line("gone", "started", t, t + 100000, "0", "-") +
                                           state_line("broken", "failed", t + 250000, t + 300000, "1", "daemon,$syslog"));

    sandbox_result r = box.run({ADMIN, "status"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    for (const std::string &part :
         {std::string("Init scripts (velmora-rc's last run: level 3, from /run/velmora/rc.state):"),
          "  daemon            start   running (pid " + std::to_string(daemon) + ")",
          std::string("  gone              start   dead (pid 4000000 gone)"),
          std::string("  broken            start   failed (exit 1)         0.050 s   daemon, $syslog"),
          "  byhand            -       running, not started by velmora-rc (pid " + std::to_string(by_hand) + ")"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;

    sandbox_result j = box.run({ADMIN, "status", "--json"});
    EXPECT_EQ(j.status, 3) << j.err;
    for (const std::string &part :
         {std::string(",\"rc\":{\"state_file\":\"/run/velmora/rc.state\",\"found\":true,\"problem\":null,\"level\":\"3\""),
          "\"pid_file\":\"/run/daemon/main.pid\",\"pid\":" + std::to_string(daemon) + ",\"alive\":true}",
          std::string("\"name\":\"gone\",\"state\":\"dead\""), std::string("\"name\":\"broken\",\"state\":\"failed\"")})
        EXPECT_NE(j.out.find(part), std::string::npos) << part << "\n" << j.out;
    EXPECT_EQ(j.out.substr(j.out.size() - 5), "}]}}\n") << j.out;

    // Everything well: the respawn entries and the one recorded daemon run.
    box.write("/run/velmora/rc.state", "velmora-rc-state\t1\t3\n" + state_line("daemon", "started", t, t + 1, "0", "-"));
    sandbox_result well = box.run({ADMIN, "status"});
    EXPECT_EQ(well.status, 0) << well.out << well.err;
    // A state file velmora-rc did not write: said, not guessed from.
    box.write("/run/velmora/rc.state", "velmora-rc-state\t2\t3\n");
    sandbox_result broken = box.run({ADMIN, "status"});
    EXPECT_NE(broken.out.find("Init scripts: /run/velmora/rc.state cannot be used: line 1"), std::string::npos)
        << broken.out;
}

// The scripts on the timeline of a real boot, from the state file the
// runner would have written during it: their start, end and the script
// each waited for, and the chart with a bar and a connector for each.
TEST(AdminSandbox, BootShowsTheInitScripts) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("id:3:initdefault:\nsi::sysinit:/bin/true\nr:3:respawn:/bin/sleep 1000\n");
    install_admin_tool(box);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_syslog("Entering runlevel: 3"));
    int64_t origin = boot_origin_us(box);
    ASSERT_GE(origin, 0);
    box.write("/run/velmora/rc.state",
              "velmora-rc-state\t1\t3\n" + state_line("udev", "started", origin + 100000, origin + 600000, "0", "mountkernfs") +
                  state_line("networking", "started", origin + 600000, origin + 1600000, "0", "udev,$local_fs") +
                  state_line("nginx", "failed", origin + 1600000, origin + 1700000, "1", "networking"));

    sandbox_result r = box.run({ADMIN, "boot", "--svg", "/tmp/boot.svg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *part :
         {"Init scripts (velmora-rc's last run: level 3), in the order they started:\n",
          "  udev              start   +0.100 s    +0.600 s    0.500 s     started           mountkernfs\n",
          "  networking        start   +0.600 s    +1.600 s    1.000 s     started           udev, $local_fs\n",
          "  nginx             start   +1.600 s    +1.700 s    0.100 s     failed (exit 1)   networking\n"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    std::string svg = box.read("/tmp/boot.svg");
    EXPECT_EQ(count_of(svg, "</title></rect>"), 4u) << svg;   // the sysinit step and three scripts
    EXPECT_EQ(count_of(svg, "stroke=\"#7f8c8d\""), 2u) << svg;
    EXPECT_NE(svg.find("nginx: 0.1 s, failed (exit 1), waited for networking"), std::string::npos) << svg;

    // Without a state file the boot is shown as before.
    box.remove("/run/velmora/rc.state");
    sandbox_result plain = box.run({ADMIN, "boot"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("Init scripts"), std::string::npos) << plain.out;
}

// The checks of a machine's own files, inside its root: the units it has
// enabled without a script get their table line, and check reports the
// init scripts with the table.
TEST(AdminSandbox, UnitsAndCheckOfTheMachine) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("id:3:initdefault:\nrc3:3:wait:/bin/true\n");
    install_admin_tool(box);
    box.write("/etc/systemd/system/rsyslog.service",
              "[Unit]\nRequires=syslog.socket\n[Service]\nType=notify\nExecStart=/usr/sbin/rsyslogd -n -iNONE\n"
              "[Install]\nWantedBy=multi-user.target\nAlias=syslog.service\n");
    box.write("/etc/systemd/system/cron.service", "[Service]\nExecStart=/usr/sbin/cron -f\n");
    box.script("/etc/init.d/cron", "#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          cron\n"
                                   "# Required-Start:    $syslog\n# Default-Start:     2 3 4 5\n### END INIT INFO\n");
    box.write("/etc/velmora/facilities", "$syslog rsyslog boot\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_syslog("Entering runlevel: 3"));
    // Links as the machine's tools make them, after the boot: no path of
    // the test in them.
    ASSERT_EQ(box.run({"/bin/mkdir", "-p", "/etc/systemd/system/multi-user.target.wants", "/etc/rc3.d"}).status, 0);
    ASSERT_EQ(box.run({"/bin/ln", "-s", "/etc/systemd/system/rsyslog.service",
                       "/etc/systemd/system/multi-user.target.wants/rsyslog.service"}).status, 0);
    ASSERT_EQ(box.run({"/bin/ln", "-s", "/etc/systemd/system/cron.service",
                       "/etc/systemd/system/multi-user.target.wants/cron.service"}).status, 0);
    ASSERT_EQ(box.run({"/bin/ln", "-s", "../init.d/cron", "/etc/rc3.d/S01cron"}).status, 0);

    sandbox_result units = box.run({ADMIN, "units"});
    EXPECT_EQ(units.status, 0) << units.out << units.err;
    EXPECT_NE(units.out.find("\nrsys:2345:respawn:/usr/sbin/rsyslogd -n -iNONE\n"), std::string::npos) << units.out;
    EXPECT_NE(units.out.find("#   cron.service: /etc/init.d/cron\n"), std::string::npos) << units.out;

    sandbox_result check = box.run({ADMIN, "check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("  rc3.d: starts 1, stops 0\n  No problem found.\n"), std::string::npos) << check.out;
    ASSERT_EQ(box.run({"/bin/ln", "-s", "../init.d/gone", "/etc/rc3.d/K01gone"}).status, 0);
    // Every table line is fine: the status says the problem is a script's.
    check = box.run({ADMIN, "check"});
    EXPECT_EQ(check.status, ADMIN_SCRIPT_PROBLEM) << check.out;
    EXPECT_NE(check.out.find("  problem: /etc/rc3.d/K01gone: no script /etc/init.d/gone\n"), std::string::npos) << check.out;
}

// A unit's service started by the line `velmora units` suggests for it:
// pid 1's child under the unit's user and group (the groups that name the
// user, Group= in place of its own) and the one capability granted, its folders made with their modes and
// owners, its environment set from the unit and its file.
TEST(AdminSandbox, RunUnitStartsTheServiceAsTheUnitSays) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("id:2:initdefault:\npr:2:respawn:/sbin/velmora run-unit probe.service\n");
    install_admin_tool(box);
    box.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nsvc:x:4321:4322:probe:/home/svc:/bin/sh\n");
    box.write("/etc/group", "root:x:0:\nsvc:x:4322:\nweb:x:4323:\nextra:x:4324:svc\n");
    box.write("/etc/default/probe", "FROM_FILE=\"from the file\"\n");
    box.write("/etc/systemd/system/probe.service",
              "[Service]\nUser=svc\nGroup=web\nEnvironment=GREETING=hello\nEnvironmentFile=/etc/default/probe\n"
              "RuntimeDirectory=probe/inner\nRuntimeDirectoryMode=0700\nStateDirectory=probe\n"
              "StateDirectoryMode=0750\nConfigurationDirectory=probe.d\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"
              "ProtectSystem=strict\nExecStart=/etc/probe.sh --flag\n");
    box.script("/etc/probe.sh",
               "#!/bin/sh\n"
               "{ echo \"$1 ppid=$PPID\"; id -u; id -g; id -G; grep -E '^Cap(Eff|Amb)' /proc/self/status | tr -d '\\t'\n"
               "  echo \"$GREETING/$FROM_FILE/$USER/$HOME\"\n"
               "  stat -c '%n %u:%g %a' /run/probe /run/probe/inner /var/lib/probe /etc/probe.d\n"
               "} > /run/probe/inner/out.new && mv /run/probe/inner/out.new /run/probe/inner/out\n"
               "exec sleep 1000\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return box.exists("/run/probe/inner/out"); }, 30)) << box.console();
    EXPECT_EQ(box.read("/run/probe/inner/out"),
              "--flag ppid=1\n4321\n4323\n4323 4324\nCapEff:0000000000000400\nCapAmb:0000000000000400\n"
              "hello/from the file/svc//home/svc\n"
              "/run/probe 0:0 755\n/run/probe/inner 4321:4323 700\n/var/lib/probe 4321:4323 750\n/etc/probe.d 0:0 755\n");
}

// The unit's environment reaches only the unit's user: an environment file
// the service user can write sets variables of the dynamic loader, which
// then act in the service and in nothing that runs as root (run-unit
// itself before the switch, a credentials tool), also with a capability
// kept across the change of user. LD_DEBUG_OUTPUT makes every loader that
// sees it write a file of its own, owned by the user it runs as; the
// preloaded probe records the users of the processes it loads into, where
// it is of the same word size as the machine's programs (not in a 32-bit
// build run on a 64-bit machine).
TEST(AdminSandbox, RunUnitGivesTheUnitsEnvironmentOnlyToItsUser) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("id:2:initdefault:\npr:2:respawn:/sbin/velmora run-unit probe.service\n");
    install_admin_tool(box);
    std::string probe = read_host_file(VELMORA_UID_PROBE), shell = read_host_file("/bin/sh");
    ASSERT_GT(probe.size(), 4u) << "the probe " << VELMORA_UID_PROBE << " cannot be read";
    ASSERT_GT(shell.size(), 4u) << "/bin/sh cannot be read";
    bool probe_loads = probe[4] == shell[4];   // ELF class: 32 or 64 bits
    box.write("/etc/probe/uid-probe.so", probe, 0755);
    box.write("/tmp/uids", "", 0666);
    box.write("/tmp/ld/.keep", "");
    ASSERT_EQ(chmod(box.outside("/tmp/ld").c_str(), 01777), 0);
    box.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nsvc:x:4321:4322:probe:/home/svc:/bin/sh\n");
    box.write("/etc/group", "root:x:0:\nsvc:x:4322:\n");
    box.write("/run/probe-env", "LD_PRELOAD=/etc/probe/uid-probe.so\nUID_PROBE_LOG=/tmp/uids\n"
                                "LD_DEBUG=files\nLD_DEBUG_OUTPUT=/tmp/ld/log\n");
    box.write("/etc/systemd/system/probe.service",
              "[Service]\nUser=svc\nEnvironmentFile=-/run/probe-env\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"
              "RuntimeDirectory=probe\nExecStart=/etc/probe.sh\n");
    box.script("/etc/probe.sh", "#!/bin/sh\n: > /run/probe/started\nexec sleep 1000\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return box.exists("/run/probe/started"); }, 30)) << box.console();

    int logs = 0;
    for (const std::string &name : sorted_names(box.outside("/tmp/ld"))) {
        if (name.rfind("log.", 0) != 0) continue;
        logs++;
        struct stat st {};
        ASSERT_EQ(stat((box.outside("/tmp/ld") + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 4321u) << "a loader with the unit's environment ran as uid " << st.st_uid << ": "
                                    << box.read("/tmp/ld/" + name).substr(0, 400);
    }
    EXPECT_GE(logs, 1) << "no loader saw the unit's environment";

    if (!probe_loads) return;
    std::string uids = box.read("/tmp/uids");
    EXPECT_NE(uids.find("4321 4321 probe.sh\n"), std::string::npos) << uids;   // the service has the unit's variables
    size_t at = 0;
    for (size_t end; (end = uids.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_EQ(uids.compare(at, 10, "4321 4321 "), 0) << "a process of the start ran with the unit's "
                                                             "environment as another user: "
                                                          << uids.substr(at, end - at) << "\n" << uids;
}

// run-unit's folders are made through descriptors: a link where a folder
// should be is refused and what it points to keeps its mode and owner, also
// while the service user swaps its own folder and the link as fast as it
// can; a folder on the way that belongs to another user is refused.
TEST(AdminSandbox, RunUnitFoldersFollowNoLinkAndNoStranger) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("id:2:initdefault:\nr:2:respawn:/bin/sleep 2000\n");
    install_admin_tool(box);
    box.write("/sbin/folder-swapper", read_host_file(VELMORA_FOLDER_SWAPPER), 0755);
    box.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nsvc:x:4321:4322:rv:/:/bin/sh\n"
                             "other:x:5555:5555:other:/:/bin/sh\n");
    box.write("/etc/group", "root:x:0:\nsvc:x:4322:\nother:x:5555:\n");
    box.write("/etc/secret", "root's\n", 0600);
    box.write("/etc/systemd/system/rv.service", "[Service]\nUser=svc\nStateDirectory=rv rv/sub\nExecStart=/bin/true\n");
    box.write("/etc/systemd/system/st.service", "[Service]\nUser=svc\nStateDirectory=st/sub\nExecStart=/bin/true\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    auto secret_untouched = [&] {
        struct stat st {};
        return stat(box.outside("/etc/secret").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600 && st.st_uid == 0 &&
               st.st_gid == 0;
    };

    sandbox_result first = box.run({ADMIN, "run-unit", "rv.service"});
    ASSERT_EQ(first.status, 0) << first.err;   // /bin/true, with both folders made
    ASSERT_EQ(box.run({"/bin/sh", "-c", "rmdir /var/lib/rv/sub && ln -s /etc/secret /var/lib/rv/sub"}).status, 0);
    sandbox_result linked = box.run({ADMIN, "run-unit", "rv.service"});
    EXPECT_EQ(linked.status, ADMIN_REJECTED);
    EXPECT_EQ(linked.err, "velmora run-unit: rv.service: /var/lib/rv/sub is not a folder\n");
    EXPECT_TRUE(secret_untouched());

    ASSERT_EQ(box.run({"/bin/rm", "/var/lib/rv/sub"}).status, 0);
    pid_t swapper = box.spawn({"/sbin/folder-swapper", "4321", "4322", "/var/lib/rv", "/etc/secret"});
    ASSERT_GT(swapper, 0);
    ASSERT_TRUE(sandbox::wait_for([&] { return box.exists("/var/lib/rv/link"); })) << box.console();
    sandbox_result raced = box.run(
        {"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do " + std::string(ADMIN) + " run-unit rv.service 2>/dev/null; i=$((i+1)); done"},
        280);
    kill(swapper, SIGKILL);
    EXPECT_EQ(raced.status, 0) << raced.err;
    EXPECT_TRUE(secret_untouched());

    ASSERT_EQ(box.run({"/bin/sh", "-c", "mkdir -p /var/lib/st && chown 5555:5555 /var/lib/st"}).status, 0);
    sandbox_result stranger = box.run({ADMIN, "run-unit", "st.service"});
    EXPECT_EQ(stranger.status, ADMIN_REJECTED);
    EXPECT_EQ(stranger.err, "velmora run-unit: st.service: /var/lib/st belongs to user 5555, neither root nor the unit's\n");
    EXPECT_FALSE(box.exists("/var/lib/st/sub"));
}

// The state file the real runner writes, read by the admin tool: a daemon
// started by its script runs by its pid file, a failed start and what each
// script waited for show in status and on the boot timeline.
TEST(AdminSandbox, WhatTheRunnerRecordedShows) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("id:2:initdefault:\nr:2:respawn:/bin/sleep 2000\n");
    install_admin_tool(box);
    std::string runner = read_host_file(VELMORA_RC_BINARY);
    ASSERT_FALSE(runner.empty()) << "the runner " << VELMORA_RC_BINARY << " cannot be read";
    box.write("/sbin/velmora-rc", runner, 0755);
    box.write("/etc/velmora/facilities", "$local_fs boot\n");
    auto header = [](const std::string &name, const std::string &required) {
        return "#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          " + name + "\n# Required-Start:    " + required +
               "\n# Default-Start:     2 3 4 5\n### END INIT INFO\n";
    };
    // The daemon leaves its pid where its script says, as start-stop-daemon would.
    box.script("/etc/init.d/daemon", header("daemon", "$local_fs") +
                                         "PIDFILE=/run/daemon.pid\n[ \"$1\" = start ] || exit 0\n"
                                         "setsid /bin/sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > $PIDFILE\n");
    box.script("/etc/init.d/broken", header("broken", "daemon") + "exit 1\n");
    box.script("/etc/init.d/after", header("after", "daemon") + "exit 0\n");
    for (const char *name : {"daemon", "broken", "after"}) box.write(std::string("/etc/rc2.d/S01") + name, "");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_syslog("Entering runlevel: 2"));
    sandbox_result run = box.run({"/sbin/velmora-rc", "--foreground", "2"}, 120);
    EXPECT_EQ(run.status, 1) << run.out << run.err;   // one script failed
    ASSERT_TRUE(sandbox::wait_for([&] { return box.find("sleep 1000").size() == 1; }));
    pid_t daemon = box.find("sleep 1000")[0].pid;

    sandbox_result status = box.run({ADMIN, "status"});
    EXPECT_EQ(status.status, 3) << status.out << status.err;
    for (const std::string &part :
         {std::string("Init scripts (velmora-rc's last run: level 2, from /run/velmora/rc.state):"),
          "  daemon            start   running (pid " + std::to_string(daemon) + ")",
          std::string("  broken            start   failed (exit 1)"), std::string("  after             start   started")})
        EXPECT_NE(status.out.find(part), std::string::npos) << part << "\n" << status.out;
    size_t after = status.out.find("  after ");
    ASSERT_NE(after, std::string::npos);
    EXPECT_NE(status.out.substr(after, status.out.find('\n', after) - after).find(" daemon"), std::string::npos)
        << status.out;

    sandbox_result boot = box.run({ADMIN, "boot", "--svg", "/tmp/boot.svg"});
    EXPECT_EQ(boot.status, 0) << boot.out << boot.err;
    size_t section = boot.out.find("Init scripts (velmora-rc's last run: level 2), in the order they started:");
    ASSERT_NE(section, std::string::npos) << boot.out;
    std::string rows = boot.out.substr(section);
    EXPECT_LT(rows.find("\n  daemon "), rows.find("\n  broken ")) << rows;
    EXPECT_NE(rows.find("failed (exit 1)   daemon"), std::string::npos) << rows;
    std::string svg = box.read("/tmp/boot.svg");
    EXPECT_EQ(count_of(svg, "stroke=\"#7f8c8d\""), 2u) << svg;   // broken and after each wait for daemon
}
