/*
 * Turns a link folder's entry names and the recorded script states into sorted lists of names to
 * stop and to start. links_from_entries filters the entries through parse_link_name, and
 * plan_level picks from the result with the help of is_up. No state is kept between calls.
 */
#include "rc/plan.h"

#include <algorithm>

namespace rc {

std::string links_folder(std::string_view level) { return "/etc/rc" + std::string(level) + ".d"; }

bool parse_link_name(std::string_view link, char *kind, std::string *script) {
    // The size test comes first to keep the indexing in bounds; it also leaves at least one
    // character for the name.
    if (link.size() < 4 || (link[0] != 'S' && link[0] != 'K') || link[1] < '0' || link[1] > '9' ||
        link[2] < '0' || link[2] > '9')
        return false;
    std::string_view name = link.substr(3);
    if (!valid_script_name(name))
        return false;
    *kind = link[0];
    *script = std::string(name);
    return true;
}

namespace {

void sort_unique(std::vector<std::string> &v) {
    std::sort(v.begin(), v.end());
    // unique drops only neighbours, hence the sort before it: S01cron and S02cron leave one
    // "cron".
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

LevelLinks links_from_entries(const std::vector<std::string> &entries) {
    LevelLinks links;
    for (const std::string &entry : entries) {
        char kind = 0;
        std::string script;
        if (!parse_link_name(entry, &kind, &script))
            continue;
        (kind == 'S' ? links.start : links.stop).push_back(script);
    }
    sort_unique(links.start);
    sort_unique(links.stop);
    return links;
}

bool is_up(const StateFile &state, std::string_view script) {
    // No record means not up, as does a start that failed or timed out.
    const ScriptRecord *r = find_record(state, script);
    return r && r->action == Action::start && (r->state == RunState::started || r->state == RunState::running);
}

Plan plan_level(std::string_view level, const LevelLinks &links, const StateFile &state,
                const std::vector<std::string> &previous_starts) {
    Plan plan;
    bool final_level = level == "0" || level == "6";
    auto started_before = [&](const std::string &s) {
        return std::find(previous_starts.begin(), previous_starts.end(), s) != previous_starts.end();
    };
    if (level != "S")
        for (const std::string &s : links.stop)
            if (final_level || is_up(state, s) || started_before(s))
                plan.stop.push_back(s);
    // Needs the finished stop list: a script that is up and has both K and S links is stopped,
    // then started again.
    if (!final_level)
        for (const std::string &s : links.start)
            if (!is_up(state, s) || std::find(plan.stop.begin(), plan.stop.end(), s) != plan.stop.end())
                plan.start.push_back(s);
    sort_unique(plan.stop);
    sort_unique(plan.start);
    return plan;
}

}  // namespace rc
