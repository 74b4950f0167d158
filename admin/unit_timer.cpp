// The timers of units, pure: what a cron job must run to stand in for one
// (the programs of its service), whether a cron file's text runs them, and
// the cron schedule of a timer's calendar or interval.
#include <algorithm>

#include "admin/units.h"

namespace {

// Programs that a service runs beside its work (making a folder, finding
// files): a cron file naming them is no sign that it does the same work.
const char *const HELPERS[] = {"sh", "bash", "dash", "install", "find", "true", "test", "env", "mkdir", "rm", "chown"};

bool program_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

struct named_schedule {
    const char *words;
    const char *cron;
};
const named_schedule CALENDARS[] = {
    {"hourly", "@hourly"}, {"daily", "@daily"},     {"weekly", "@weekly"},
    {"monthly", "@monthly"}, {"yearly", "@yearly"}, {"annually", "@yearly"},
};
const std::pair<long, const char *> INTERVALS[] = {
    {3600000L, "@hourly"}, {86400000L, "@daily"}, {7 * 86400000L, "@weekly"},
};

}  // namespace

std::vector<std::string> unit_program_names(const unit_settings &service) {
    std::vector<std::string> names;
    for (std::string line : unit_values(service, "Service.ExecStart")) {
        line.erase(0, line.find_first_not_of("-@:+!"));
        std::vector<std::string> words;
        std::string problem;
        if (!split_unit_command(line, &words, &problem) || words.empty()) continue;
        std::string base = words[0].substr(words[0].rfind('/') + 1);
        if (base.empty() || std::find(std::begin(HELPERS), std::end(HELPERS), base) != std::end(HELPERS)) continue;
        if (std::find(names.begin(), names.end(), base) == names.end()) names.push_back(base);
    }
    return names;
}

bool cron_text_runs(const std::string &text, const std::vector<std::string> &programs) {
    for (const std::string &program : programs) {
        for (size_t at = text.find(program); at != std::string::npos; at = text.find(program, at + 1)) {
            bool starts = at == 0 || !program_character(text[at - 1]) || text[at - 1] == '/';
            size_t end = at + program.size();
            bool ends = end == text.size() || !program_character(text[end]);
            if (starts && ends) return true;
        }
    }
    return false;
}

std::string cron_schedule_of(const unit_settings &timer, std::string *problem) {
    std::vector<std::string> calendars = unit_values(timer, "Timer.OnCalendar");
    if (calendars.size() == 1) {
        for (const named_schedule &c : CALENDARS)
            if (calendars[0] == c.words) return c.cron;
        *problem = "OnCalendar=" + calendars[0] + " has no cron form here";
        return "";
    }
    if (calendars.size() > 1) {
        *problem = "it has several OnCalendar= lines";
        return "";
    }
    for (const char *key : {"Timer.OnUnitActiveSec", "Timer.OnUnitInactiveSec"}) {
        std::string value = unit_value(timer, key);
        long ms;
        if (value.empty() || !parse_unit_time_span(value, &ms)) continue;
        for (const auto &[span, cron] : INTERVALS)
            if (ms == span) return cron;
        *problem = std::string(key + 6) + "=" + value + " has no cron form here";
        return "";
    }
    *problem = "it gives no calendar or interval";
    return "";
}
