/*
 * Walks the script's text line by line, skips everything before the begin mark and stops at the
 * end mark, so later blocks are not looked at. Lines inside the block are sorted into description
 * continuations and keyword lines, and the keyword table decides which member of LsbHeader a value
 * goes to. Faults are collected as messages while reading goes on.
 */
#include "rc/lsb_header.h"

#include <cstring>

namespace rc {

namespace {

constexpr std::string_view begin_mark = "### BEGIN INIT INFO";
constexpr std::string_view end_mark = "### END INIT INFO";

// The carriage return counts as blank, so marks and values are recognised in text with CR LF line
// ends too.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Folds only the ASCII letters, so the result does not depend on the locale. The begin and end
// marks are compared exactly instead.
bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && blank(s[i]))
            ++i;
        std::size_t from = i;
        while (i < s.size() && !blank(s[i]))
            ++i;
        if (i > from)
            out.emplace_back(s.substr(from, i - from));
    }
    return out;
}

enum class Field { list, flag, short_text, long_text };

// The member pointer says where a list keyword's words go; it is null for the other kinds, which
// the parser stores in fixed members.
struct Keyword {
    const char *name;
    Field kind;
    std::vector<std::string> LsbHeader::*list;
};

// A row's position is also its index in the parser's seen array. A new list keyword needs only a
// row here, but a second flag or text row would write to the same member as the first.
const Keyword keywords[] = {
    {"Provides", Field::list, &LsbHeader::provides},
    {"Required-Start", Field::list, &LsbHeader::required_start},
    {"Required-Stop", Field::list, &LsbHeader::required_stop},
    {"Should-Start", Field::list, &LsbHeader::should_start},
    {"Should-Stop", Field::list, &LsbHeader::should_stop},
    {"X-Start-Before", Field::list, &LsbHeader::start_before},
    {"X-Stop-After", Field::list, &LsbHeader::stop_after},
    {"Default-Start", Field::list, &LsbHeader::default_start},
    {"Default-Stop", Field::list, &LsbHeader::default_stop},
    {"X-Interactive", Field::flag, nullptr},
    {"Short-Description", Field::short_text, nullptr},
    {"Description", Field::long_text, nullptr},
};

void report(LsbHeader &h, std::size_t line, const std::string &what) {
    h.problems.push_back("line " + std::to_string(line) + ": " + what);
}

}  // namespace

LsbHeader parse_lsb_header(std::string_view script) {
    LsbHeader h;
    bool inside = false, ended = false;
    bool seen[sizeof keywords / sizeof keywords[0]] = {};
    bool in_description = false;
    std::size_t number = 0;
    while (!script.empty() && !ended) {
        std::size_t nl = script.find('\n');
        std::string_view raw = script.substr(0, nl);
        // Without a final newline the rest of the text is the last line. raw stays valid, since it
        // points into the caller's text and not into this view.
        script.remove_prefix(nl == std::string_view::npos ? script.size() : nl + 1);
        ++number;
        // Both forms are needed: the marks are compared trimmed, while the "#" in the first column
        // and the blanks after it can only be checked on raw.
        std::string_view line = trim(raw);
        if (!inside) {
            if (line == begin_mark)
                inside = true;
            continue;
        }
        if (line == end_mark) {
            ended = true;
            break;
        }
        if (line == begin_mark) {
            report(h, number, "second BEGIN INIT INFO inside the block");
            continue;
        }
        if (raw.empty() || raw[0] != '#') {
            report(h, number, "line inside the block does not start with '#'");
            in_description = false;
            continue;
        }
        std::string_view body = raw.substr(1);
        // A continuation of the Description: "#" then a TAB or two spaces.
        bool continued = !body.empty() && (body[0] == '\t' || body.substr(0, 2) == "  ");
        // Outside a Description such a line is read as a keyword line, so "#  Provides: x" sets
        // provides there but is plain text within a Description.
        if (continued && in_description) {
            std::string_view more = trim(body);
            // A line of only "#" and blanks adds no text but keeps the Description open, while a
            // bare "#" ends it.
            if (!more.empty()) {
                if (!h.description.empty())
                    h.description += ' ';
                h.description += more;
            }
            continue;
        }
        in_description = false;
        body = trim(body);
        if (body.empty())
            continue;
        std::size_t colon = body.find(':');
        // Only the first colon splits, so a value may contain more of them. A blank before it, as
        // in "# Provides : x", makes the line faulty.
        if (colon == std::string_view::npos || colon == 0 ||
            body.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            report(h, number, "not a \"Keyword: value\" line");
            continue;
        }
        std::string_view key = body.substr(0, colon);
        std::string_view value = trim(body.substr(colon + 1));
        std::size_t k = 0;
        while (k < sizeof keywords / sizeof keywords[0] && !same_word(key, keywords[k].name))
            ++k;
        if (k == sizeof keywords / sizeof keywords[0]) {
            // A bare "X-" has no name after the prefix and is reported like other unknown
            // keywords.
            if (!(key.size() > 2 && (key[0] == 'X' || key[0] == 'x') && key[1] == '-'))
                report(h, number, "unknown keyword " + std::string(key));
            continue;
        }
        // The first value stands. After a second Description in_description is still false, so its
        // continuation lines are not added to the first one's text.
        if (seen[k]) {
            report(h, number, std::string(keywords[k].name) + " given twice");
            continue;
        }
        seen[k] = true;
        switch (keywords[k].kind) {
        case Field::list: h.*(keywords[k].list) = words(value); break;
        case Field::flag:
            if (same_word(value, "true") || same_word(value, "yes"))
                h.interactive = true;
            else if (!same_word(value, "false") && !same_word(value, "no"))
                report(h, number, "X-Interactive is neither true nor false");
            break;
        case Field::short_text: h.short_description = std::string(value); break;
        case Field::long_text:
            h.description = std::string(value);
            // The value may be empty: "Description:" followed by "#  Foo" and "#  bar" gives "Foo
            // bar", without a leading space.
            in_description = true;
            break;
        }
    }
    if (inside && !ended) {
        report(h, number, "no END INIT INFO after BEGIN INIT INFO");
        // Fields read from an unclosed block may come from ordinary script lines, so only the
        // messages are kept and present stays false.
        LsbHeader none;
        none.problems = std::move(h.problems);
        return none;
    }
    // Without a begin mark this is false too, and problems is empty.
    h.present = ended;
    return h;
}

}  // namespace rc
