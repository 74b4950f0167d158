/*
 * Turns the text of a facility map into one Facilities value and answers lookups on it.
 * parse_facilities goes line by line, and the first word picks the kind of line. A line that does
 * not fit is noted in problems with its number and skipped, so the rest still counts. The lookups
 * walk the vectors in text order: find_facility and timeout_for stop at the first match,
 * extra_after gathers from all matches.
 */
#include "rc/facilities.h"

namespace rc {

namespace {

// The words are views into the caller's text, so whatever outlives it must be copied. '\r' counts
// as a blank, which lets CRLF lines parse.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        std::size_t from = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        // Trailing blanks leave from at the end; without this test they would add an empty word.
        if (i > from)
            out.push_back(line.substr(from, i - from));
    }
    return out;
}

bool parse_seconds(std::string_view text, int *out) {
    // Six digits cap the value at 999999, so the int below cannot overflow.
    if (text.empty() || text.size() > 6)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

void report(Facilities &map, std::size_t line, const std::string &what) {
    map.problems.push_back("line " + std::to_string(line) + ": " + what);
}

}  // namespace

Facilities parse_facilities(std::string_view text) {
    Facilities map;
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a final newline nl is npos, and npos + 1 wraps to 0: nothing would be removed
        // and the loop would never end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        std::size_t hash = line.find('#');
        if (hash != std::string_view::npos)
            line = line.substr(0, hash);
        std::vector<std::string_view> w = split_words(line);
        if (w.empty())
            continue;
        // Keywords are tested before facilities, so no facility can bear one of their names.
        if (w[0] == "timeout") {
            int seconds = 0;
            if (w.size() != 3 || !parse_seconds(w[2], &seconds)) {
                report(map, number, "expected \"timeout NAME SECONDS\"");
                continue;
            }
            // The last "*" line wins, but the first line of a name does: 60 then 90 gives 90 for
            // "*", 60 for a name.
            if (w[1] == "*")
                map.default_timeout = seconds;
            else
                map.timeouts.push_back(ScriptTimeout{std::string(w[1]), seconds});
            continue;
        }
        if (w[0] == "after") {
            if (w.size() < 3) {
                report(map, number, "expected \"after SCRIPT NAME...\"");
                continue;
            }
            ExtraOrder o{std::string(w[1]), {}};
            for (std::size_t i = 2; i < w.size(); ++i)
                o.after.emplace_back(w[i]);
            map.order.push_back(std::move(o));
            continue;
        }
        if (w[0] == "level-after") {
            if (w.size() < 2) {
                report(map, number, "expected \"level-after NAME...\"");
                continue;
            }
            for (std::size_t i = 1; i < w.size(); ++i)
                map.level_after.emplace_back(w[i]);
            continue;
        }
        if (w[0] == "udevd") {
            if (w.size() != 2 || w[1][0] != '/') {
                report(map, number, "expected \"udevd /PATH\"");
                continue;
            }
            map.udevd = std::string(w[1]);
            continue;
        }
        if (w.size() < 2) {
            report(map, number, "facility " + std::string(w[0]) + " has no provider");
            continue;
        }
        // The first definition stays in force.
        if (find_facility(map, w[0])) {
            report(map, number, "facility " + std::string(w[0]) + " given twice");
            continue;
        }
        Facility f;
        f.name = std::string(w[0]);
        for (std::size_t i = 1; i < w.size(); ++i) {
            // "boot" sets a flag and is not stored as a provider.
            if (w[i] == "boot")
                f.by_boot = true;
            else
                f.providers.emplace_back(w[i]);
        }
        map.facilities.push_back(std::move(f));
    }
    return map;
}

// The pointer goes into map.facilities and dangles once that vector grows or dies.
const Facility *find_facility(const Facilities &map, std::string_view name) {
    for (const Facility &f : map.facilities)
        if (f.name == name)
            return &f;
    return nullptr;
}

std::vector<std::string> extra_after(const Facilities &map, std::string_view name) {
    std::vector<std::string> out;
    for (const ExtraOrder &o : map.order)
        if (o.script == name)
            out.insert(out.end(), o.after.begin(), o.after.end());
    return out;
}

int timeout_for(const Facilities &map, std::string_view name, bool interactive) {
    for (const ScriptTimeout &t : map.timeouts)
        if (t.name == name)
            return t.seconds;
    // Interactive use drops only the default; a timeout given by name still holds.
    return interactive ? 0 : map.default_timeout;
}

}  // namespace rc
