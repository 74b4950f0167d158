// The init script made from a unit, pure: its LSB header from the unit's
// names, dependencies and target, its mark, and the one line of its body.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "admin/units.h"

namespace {

// The mark line's start; the sum of the rest of the text follows it.
constexpr char MARK[] = "# Made from a unit by 'velmora units --install', sum ";

// The targets that an LSB facility stands for.
struct target_facility {
    const char *unit;
    const char *word;
};
const target_facility TARGET_FACILITIES[] = {
    {"network.target", "$network"},     {"network-online.target", "$network"}, {"nss-lookup.target", "$named"},
    {"remote-fs.target", "$remote_fs"}, {"local-fs.target", "$local_fs"},      {"time-sync.target", "$time"},
    {"rpcbind.target", "$portmap"},     {"syslog.target", "$syslog"},          {"syslog.socket", "$syslog"},
};

// FNV-1a, 64 bits: enough to tell a changed file from the one made.
uint64_t text_sum(const std::string &text) {
    uint64_t sum = 14695981039346656037ull;
    for (unsigned char c : text) {
        sum ^= c;
        sum *= 1099511628211ull;
    }
    return sum;
}

std::string stem_of(const std::string &unit) { return unit.substr(0, unit.rfind('.')); }

void add_once(std::vector<std::string> *list, const std::string &word) {
    if (!word.empty() && std::find(list->begin(), list->end(), word) == list->end()) list->push_back(word);
}

std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// A header value stays on its comment line.
std::string header_safe(const std::string &text) {
    std::string safe;
    for (char c : text) safe += (static_cast<unsigned char>(c) < ' ' || c == 0x7f) ? ' ' : c;
    return safe;
}

}  // namespace

std::string header_word_for_unit(const std::string &unit,
                                 const std::function<std::string(const std::string &)> &script_of) {
    for (const target_facility &t : TARGET_FACILITIES)
        if (unit == t.unit) return t.word;
    size_t dot = unit.rfind('.');
    if (dot == std::string::npos || unit.compare(dot, std::string::npos, ".service") != 0) return "";
    return script_of(stem_of(unit));
}

unit_script_facts script_facts_of(const std::string &unit, const unit_settings &settings, const std::string &wanted_by,
                                  const std::function<std::string(const std::string &)> &script_of) {
    unit_script_facts facts;
    facts.unit = unit;
    facts.description = header_safe(unit_value(settings, "Unit.Description"));
    add_once(&facts.provides, stem_of(unit));
    for (const std::string &value : unit_values(settings, "Install.Alias"))
        for (const std::string &alias : unit_words(value)) add_once(&facts.provides, stem_of(alias));
    bool logger = std::find(facts.provides.begin(), facts.provides.end(), "syslog") != facts.provides.end();
    // The service manager starts a unit after the local file systems
    // unless DefaultDependencies=no.
    std::string defaults = unit_value(settings, "Unit.DefaultDependencies");
    if (defaults != "no" && defaults != "false") add_once(&facts.required, "$local_fs");
    for (const char *key : {"Unit.Requires", "Unit.BindsTo", "Unit.Requisite"})
        for (const std::string &value : unit_values(settings, key))
            for (const std::string &dep : unit_words(value)) add_once(&facts.required, header_word_for_unit(dep, script_of));
    // Type=dbus orders the unit after the system bus and requires it,
    // though its [Unit] may name neither (avahi-daemon's does not).
    if (unit_value(settings, "Service.Type") == "dbus")
        add_once(&facts.required, header_word_for_unit("dbus.service", script_of));
    for (const char *key : {"Unit.After", "Unit.Wants"})
        for (const std::string &value : unit_values(settings, key))
            for (const std::string &dep : unit_words(value)) {
                std::string word = header_word_for_unit(dep, script_of);
                if (std::find(facts.required.begin(), facts.required.end(), word) == facts.required.end())
                    add_once(&facts.should, word);
            }
    // What a daemon logs reaches the log from its start to its stop: it
    // starts after the logger and stops before it.
    if (logger) {
        facts.required.erase(std::remove(facts.required.begin(), facts.required.end(), "$syslog"), facts.required.end());
        facts.should.erase(std::remove(facts.should.begin(), facts.should.end(), "$syslog"), facts.should.end());
    } else if (std::find(facts.required.begin(), facts.required.end(), "$syslog") == facts.required.end()) {
        add_once(&facts.should, "$syslog");
    }
    for (const std::string &own : facts.provides) {
        facts.required.erase(std::remove(facts.required.begin(), facts.required.end(), own), facts.required.end());
        facts.should.erase(std::remove(facts.should.begin(), facts.should.end(), own), facts.should.end());
    }
    // What the boot's own target wants runs in the boot's scripts; the
    // rest in the multi-user levels.
    if (wanted_by == "sysinit.target.wants" || wanted_by == "local-fs.target.wants") facts.start_levels = {"S"};
    else facts.start_levels = {"2", "3", "4", "5"};
    return facts;
}

std::string unit_init_script(const unit_script_facts &facts, const std::string &tool) {
    // A boot script is stopped by the way down's final step, as the
    // others of rcS.d.
    std::vector<std::string> stop_levels;
    bool boot = facts.start_levels == std::vector<std::string>{"S"};
    for (const char *level : {"0", "1", "6"})
        if (!boot && std::find(facts.start_levels.begin(), facts.start_levels.end(), level) == facts.start_levels.end())
            stop_levels.push_back(level);
    std::string head = "#!/bin/sh\n### BEGIN INIT INFO\n";
    head += "# Provides:          " + joined(facts.provides) + "\n";
    head += "# Required-Start:    " + joined(facts.required) + "\n";
    head += "# Required-Stop:     " + joined(facts.required) + "\n";
    if (!facts.should.empty()) {
        head += "# Should-Start:      " + joined(facts.should) + "\n";
        head += "# Should-Stop:       " + joined(facts.should) + "\n";
    }
    head += "# Default-Start:     " + joined(facts.start_levels) + "\n";
    head += "# Default-Stop:      " + joined(stop_levels) + "\n";
    std::string description = facts.description.empty() ? facts.unit : facts.description;
    head += "# Short-Description: " + description + "\n";
    head += "# Description:       " + facts.unit + " as its unit says, kept by velmora keep-unit\n";
    head += "### END INIT INFO\n";
    std::string body =
        "# The unit's file is read at each start: a change to the unit (or a\n"
        "# drop-in) needs no change here. Changed, this script is the\n"
        "# administrator's, and an upgrade leaves it as it is.\n"
        "exec " + tool + " keep-unit " + facts.unit + " \"$@\"\n";
    char mark[sizeof MARK + 20];
    snprintf(mark, sizeof mark, "%s%016" PRIx64 "\n", MARK, text_sum(head + body));
    return head + mark + body;
}

bool init_script_as_made(const std::string &text) {
    size_t at = text.find(MARK);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return false;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    std::string sum = text.substr(at + sizeof MARK - 1, end - at - (sizeof MARK - 1));
    char expected[20];
    snprintf(expected, sizeof expected, "%016" PRIx64, text_sum(text.substr(0, at) + text.substr(end + 1)));
    return sum == expected;
}
