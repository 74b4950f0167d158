// The admin tool inside the virtual machine, on the files of the real boot
// it runs in: the image's table, the utmp and wtmp that pid 1 wrote and the
// system log daemon's file. Every expected value is read from the guest
// itself (its table, its /proc, its own accounting reader, its log).
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tests/support/text_lines.h"
#include "tests/vm/support.h"

#ifndef VELMORA_ADMIN_BINARY
#error "VELMORA_ADMIN_BINARY names the admin tool under test"
#endif

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A command's output and its exit status, which the shell prints after it.
struct command_result {
    std::string output;
    int status = -1;  // -1: no status line came
};

// The fields of one table line, "id:levels:action:command".
struct table_line {
    std::string id, levels, action, command;
};

// The lines of a table that are entries (no comments, no blank lines).
std::vector<table_line> table_lines(const std::string &table) {
    std::vector<table_line> entries;
    for (const std::string &line : split_lines(table)) {
        if (line.empty() || line[0] == '#') continue;
        table_line t;
        size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
        if (c == std::string::npos) continue;
        t.id = line.substr(0, a);
        t.levels = line.substr(a + 1, b - a - 1);
        t.action = line.substr(b + 1, c - b - 1);
        t.command = line.substr(c + 1);
        entries.push_back(t);
    }
    return entries;
}

// The object of entry `id` in the JSON of `velmora status --json`, or "".
std::string json_entry(const std::string &json, const std::string &id) {
    size_t at = json.find("{\"id\":\"" + id + "\",");
    if (at == std::string::npos) return "";
    size_t end = json.find('}', at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The raw value of `field` in a flat JSON object: a string without its
// quotes, anything else as written; "<missing>" when absent.
std::string json_value(const std::string &object, const std::string &field) {
    std::string key = "\"" + field + "\":";
    size_t at = object.find(key);
    if (at == std::string::npos) return "<missing>";
    at += key.size();
    if (object[at] == '"') {
        std::string value;
        for (size_t i = at + 1; i < object.size() && object[i] != '"'; i++) {
            if (object[i] == '\\' && i + 1 < object.size()) i++;
            value += object[i];
        }
        return value;
    }
    size_t end = object.find_first_of(",}", at);
    return object.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The seconds of "+12.345 s" after `label` in `text`; -1 when absent.
double offset_after(const std::string &text, const std::string &label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    at = text.find('+', at + label.size());
    return at == std::string::npos ? -1 : atof(text.c_str() + at + 1);
}

class AdminTool : public VirtualMachine {
protected:
    void SetUp() override {
        VirtualMachine::SetUp();
        if (HasFatalFailure()) return;
        std::string image_tool = vm_image_dir() + "/root/sbin/velmora";
        if (read_host_file(image_tool) != read_host_file(VELMORA_ADMIN_BINARY))
            GTEST_FAIL() << "the image in " << vm_image_dir() << " holds another admin tool than "
                         << VELMORA_ADMIN_BINARY << " (run tools/vm-image)";
    }

    command_result guest_status(const std::string &command) {
        command_result result;
        std::string output = guest(command + "; echo \"VM-STATUS=$?\"");
        size_t at = output.rfind("VM-STATUS=");
        if (at == std::string::npos) {
            result.output = output;
            return result;
        }
        result.output = output.substr(0, at);
        result.status = atoi(output.c_str() + at + 10);
        return result;
    }
};

TEST_F(AdminTool, ReadsTheTableRecordsAndLogOfTheRealBoot) {
    ASSERT_EQ(boot_to_shell({}), "");

    // --- check: the guest's own table, line by line.
    std::vector<table_line> table = table_lines(guest("cat /etc/inittab"));
    ASSERT_GE(table.size(), 3u);
    command_result check = guest_status("velmora check");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("Every line is accepted."), std::string::npos) << check.output;
    size_t entries_at = check.output.find("Entries, in the order pid 1 keeps them:");
    ASSERT_NE(entries_at, std::string::npos) << check.output;
    std::vector<std::string> listed = split_lines(check.output.substr(entries_at));
    std::string default_level;
    for (const table_line &t : table) {
        if (t.action == "initdefault") default_level = t.levels;
        bool found = false;
        for (const std::string &line : listed) {
            std::stringstream words(line);
            std::string first, rest;
            words >> first;
            found = found || (first == t.id && line.find(" " + t.action + " ") != std::string::npos &&
                              line.find(t.command) != std::string::npos);
        }
        EXPECT_TRUE(found) << "entry " << t.id << " (" << t.action << ") not listed:\n" << check.output;
    }
    ASSERT_EQ(default_level.size(), 1u);
    EXPECT_NE(check.output.find("Default level: " + default_level + "\n"), std::string::npos) << check.output;

    // --- status: the level as the guest's own reader shows it, and the
    // console shell (the getty's process after its exec) by its real pid.
    std::string who = guest("who -r");
    size_t level_at = who.find("run-level ");
    ASSERT_NE(level_at, std::string::npos) << who;
    std::string level = who.substr(level_at + 10, 1);
    EXPECT_EQ(level, default_level);
    std::string shell_pid = trimmed(guest("echo $$"));
    EXPECT_EQ(trimmed(guest("sed -n 's/^PPid:[[:space:]]*//p' /proc/" + shell_pid + "/status")), "1");
    std::string console_id;
    for (const table_line &t : table)
        if (t.action == "respawn" && t.command.find("agetty") != std::string::npos) console_id = t.id;
    ASSERT_FALSE(console_id.empty());

    command_result status = guest_status("velmora status --json");
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("{\"runlevel\":\"" + level + "\","), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("\"log\":\"/var/log/messages\""), std::string::npos) << status.output;
    std::string console_entry = json_entry(status.output, console_id);
    EXPECT_EQ(json_value(console_entry, "state"), "running") << status.output;
    EXPECT_EQ(json_value(console_entry, "pid"), shell_pid) << status.output;
    EXPECT_EQ(json_value(console_entry, "throttled"), "0") << status.output;

    // --- boot: the sysinit step ends before the boot record, which comes
    // before the entering of the level.
    std::string sysinit_id;
    for (const table_line &t : table)
        if (t.action == "sysinit") sysinit_id = t.id;
    ASSERT_FALSE(sysinit_id.empty());
    command_result boot = guest_status("velmora boot");
    EXPECT_EQ(boot.status, 0) << boot.output;
    double boot_record = offset_after(boot.output, "boot record (end of system initialisation)");
    double entered = offset_after(boot.output, "entered level " + level);
    double step_start = -1, step_end = -1;
    for (const std::string &line : split_lines(boot.output)) {
        std::stringstream words(line);
        std::string stage, id, action, start, end;
        words >> stage >> id >> action >> start;
        std::string unit;
        words >> unit >> end;
        if (stage == "#" && id == sysinit_id && action == "sysinit" && start[0] == '+' && end[0] == '+') {
            step_start = atof(start.c_str() + 1);
            step_end = atof(end.c_str() + 1);
        }
    }
    EXPECT_GE(step_start, 0) << boot.output;
    EXPECT_GT(step_end, step_start) << boot.output;
    EXPECT_GE(boot_record, step_end) << boot.output;
    EXPECT_GE(entered, boot_record) << boot.output;

    // --- a respawn entry whose program is missing, read in by pid 1: after
    // its tenth failed start pid 1 disables it and says so in the log.
    const std::string missing = "/sbin/vm-no-such-program";
    ASSERT_EQ(trimmed(guest("test -e " + missing + "; echo $?")), "1");
    guest("echo 'zz:2345:respawn:" + missing + "' >> /etc/inittab && init q");
    const std::string throttle_line = "Id \"zz\" respawning too fast";
    // pid 1's console messages about the failed starts may come between
    // the poll's lines, so the count carries a marker.
    std::string count = "0";
    for (int i = 0; i < 120 && count == "0"; i++) {
        std::string poll = guest("sleep 1; printf 'VM-COUNT=%s.\\n' $(grep -c '" + throttle_line +
                                 "' /var/log/messages)");
        size_t at = poll.find("VM-COUNT=");
        if (at != std::string::npos) count = poll.substr(at + 9, poll.find('.', at) - at - 9);
    }
    ASSERT_NE(count, "0") << "pid 1 did not throttle zz: " << guest("tail -n 20 /var/log/messages");

    command_result throttled = guest_status("velmora status");
    EXPECT_EQ(throttled.status, 3) << throttled.output;
    size_t section = throttled.output.find("Throttled by pid 1 (from /var/log/messages):");
    ASSERT_NE(section, std::string::npos) << throttled.output;
    std::string zz_line = throttled.output.substr(throttled.output.find("\n  zz ", section) + 1);
    zz_line = zz_line.substr(0, zz_line.find('\n'));
    EXPECT_NE(zz_line.find(" " + count + " time"), std::string::npos) << throttled.output;
    EXPECT_NE(zz_line.find(throttle_line + ": disabled for 5 minutes"), std::string::npos) << throttled.output;

    command_result json = guest_status("velmora status --json");
    EXPECT_EQ(json.status, 3) << json.output;
    std::string zz = json_entry(json.output, "zz");
    EXPECT_NE(json_value(zz, "state"), "running") << json.output;
    EXPECT_EQ(json_value(zz, "throttled"), count) << json.output;
    EXPECT_NE(json_value(zz, "last_throttle").find(throttle_line), std::string::npos) << json.output;
    console_entry = json_entry(json.output, console_id);
    EXPECT_EQ(json_value(console_entry, "state"), "running") << json.output;
    EXPECT_EQ(json_value(console_entry, "pid"), shell_pid) << json.output;
}

}  // namespace
