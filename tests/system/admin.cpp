// The admin tool on the files of a real boot: velmora runs as pid 1 in the
// sandbox, and the admin tool runs inside the same root, on the real paths,
// where the pids in utmp are the pids it can see.
#include <gtest/gtest.h>

#if VELMORA_HAVE_PNG
#include <png.h>
#endif
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// screen: the half-second steps as wide bars, the instant one as a sliver.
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
    sandbox_result r = box.run({ADMIN, "boot", "--svg", "/tmp/boot.svg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string png = box.outside("/tmp/boot.png"), log = box.outside("/tmp/browser.log");
    ASSERT_EQ(screenshot(browser, box.outside("/tmp/boot.svg"), png, log), 0) << read_host_file(log);
    std::vector<long> counts;
    int width = 0, height = 0;
    ASSERT_TRUE(count_colours(png, {ADMIN_COLOUR_SYSINIT, ADMIN_COLOUR_BOOTWAIT, ADMIN_COLOUR_BOOT}, &counts,
                              &width, &height))
        << png;
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 400);
    // The two half-second steps are bars many pixels wide; the instant boot
    // step is the narrowest bar the chart draws.
    EXPECT_GT(counts[0], 200) << "sysinit bar";
    EXPECT_GT(counts[1], 200) << "bootwait bar";
    EXPECT_GT(counts[2], 0) << "boot bar";
    if (getenv("VELMORA_KEEP_SCREENSHOT")) {
        std::string copy = std::string("cp ") + png + " " + getenv("VELMORA_KEEP_SCREENSHOT");
        EXPECT_EQ(system(copy.c_str()), 0);
    }
#endif
}
