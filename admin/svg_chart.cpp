// The boot chart: a plain SVG document any browser shows, one bar per step
// in the order the steps began, on an axis in seconds from the first record.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "admin/admin.h"

// Lays out a boot timeline as one SVG string. boot_chart_svg finds the longest known time, derives
// the scale from it, and sends times through x_of to get x coordinates. It then writes from back
// to front, as SVG paints in document order: grid, boot steps, init scripts with their waiting
// lines, and the dashed marks. Vertical places come from the row index alone, and the script rows
// continue the count of the boot rows. Row labels pass valid_utf8, cut_characters and xml_text in
// that order, since each relies on the one before.
constexpr int CHART_LEFT = 260;     // room for the labels
constexpr int CHART_WIDTH = 640;    // of the time axis
constexpr int ROW_HEIGHT = 26;
constexpr int TOP = 56;

// The text with every byte that does not start or continue a well-formed
// UTF-8 character (overlong forms, surrogates and values past U+10FFFF
// included) replaced by U+FFFD.
static std::string valid_utf8(const std::string &text) {
    std::string out;
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length: 0xc3 starts two bytes, 0xe2 three, 0xf0
        // four. A continuation byte or 0xf8 and above gives 0, which marks the byte as bad.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool good = length > 0 && i + length <= n;
        // Keeps only the payload bits of the first byte; each continuation byte then adds six. For
        // c3 a9 that is 3, then 3 * 64 + 0x29 = 0xe9.
        uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1fu) : length == 3 ? (c & 0x0fu) : (c & 0x07u);
        for (size_t k = 1; good && k < length; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            good = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3fu);
        }
        if (good) {
            // The smallest value that needs each length, indexed by length. The bytes c0 af decode
            // to 0x2f, which is below 0x80, so this two-byte form is overlong and refused.
            static const uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
            good = code >= LEAST[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
        }
        if (good) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            // Moves on by a single byte, so a good character right after a broken one is still
            // found. A character cut off after two of its three bytes gives two replacement
            // characters.
            i++;
        }
    }
    return out;
}

// At most `most` characters of valid UTF-8 text, the last of them an
// ellipsis when it was cut.
static std::string cut_characters(const std::string &text, size_t most) {
    // Characters are counted by their first bytes; continuation bytes are passed over. The loop
    // stops at the first byte of character most + 1, or reaches the end when the text fits. The
    // count most must be at least 1, as most - 1 is unsigned below.
    size_t count = 0, at = 0;
    for (; at < text.size(); at++) {
        if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;
        if (count == most) break;
        count++;
    }
    if (at >= text.size()) return text;
    // Too long: keep most - 1 characters and the ellipsis.
    size_t keep = 0;
    count = 0;
    // Stops on a first byte too, so the cut never falls inside a character. With most at 34, a
    // text of 40 characters keeps 33 and the ellipsis.
    for (; keep < text.size(); keep++) {
        if ((static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) continue;
        if (count == most - 1) break;
        count++;
    }
    return text.substr(0, keep) + "\xe2\x80\xa6";
}

// Escapes for both element content and quoted attributes. Control characters become blanks because
// XML 1.0 forbids most of them, and one would make the whole document unreadable. It has to run
// after any cutting, or an entity such as &amp; could be cut in half.
static std::string xml_text(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
    return out;
}

// One decimal, for coordinates in pixels as well as durations in seconds.
static std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

static const char *bar_colour(const boot_step &step) {
    // A step without an action is coloured as sysinit when its stage is '#'; other steps without
    // an action get the general boot colour.
    if (step.action == "sysinit" || (step.action.empty() && step.stage == '#')) return ADMIN_COLOUR_SYSINIT;
    if (step.action == "bootwait") return ADMIN_COLOUR_BOOTWAIT;
    return ADMIN_COLOUR_BOOT;
}

std::string boot_chart_svg(const boot_timeline &timeline) {
    // A copy, as the timeline is const. The stable sort keeps steps with the same start in their
    // recorded order. The init scripts are not sorted here and keep the order of the timeline.
    std::vector<boot_step> steps = timeline.steps;
    std::stable_sort(steps.begin(), steps.end(),
                     [](const boot_step &a, const boot_step &b) { return a.start_us < b.start_us; });
    // Only known times widen the axis.
    int64_t span = timeline.boot_record_unset ? 0 : timeline.boot_record_us;
    if (!timeline.level_unset) span = std::max(span, timeline.level_us);
    for (const boot_step &s : steps) {
        if (!s.start_unset) span = std::max(span, s.start_us);
        if (!s.end_unset) span = std::max(span, s.end_us);
    }
    for (const rc_step &s : timeline.rc_steps) {
        if (!s.start_unset) span = std::max(span, s.start_us);
        if (!s.end_unset) span = std::max(span, s.end_us);
    }
    // Also keeps the division below from meeting a zero span when no time is known.
    span = std::max<int64_t>(span, 1000);   // at least a millisecond wide
    double scale = static_cast<double>(CHART_WIDTH) / static_cast<double>(span);
    // Times outside the axis are moved to its nearest edge. With a span of 8 s, 2 s lands at 260 +
    // 2 * 80 = 420.
    auto x_of = [&](int64_t us) {
        return CHART_LEFT + static_cast<double>(std::min(std::max<int64_t>(us, 0), span)) * scale;
    };

    int boot_rows = static_cast<int>(steps.size());
    int rows = boot_rows + static_cast<int>(timeline.rc_steps.size());
    // At least one row is reserved, so an empty timeline still gets an axis. Three rows give 56 +
    // 3 * 26 + 60 = 194.
    int height = TOP + std::max(rows, 1) * ROW_HEIGHT + 60;
    int width = CHART_LEFT + CHART_WIDTH + 40;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" fill=\"#ffffff\"/>\n";
    std::string title = "velmora boot";
    // A negative level_us means there is no level entry to report, and the title stays as it is.
    if (timeline.level_us >= 0 && timeline.level_unset)
        title += std::string(": level ") + timeline.level + " entered, time not known";
    else if (timeline.level_us >= 0)
        title += std::string(": level ") + timeline.level + " entered after " +
                 number(static_cast<double>(timeline.level_us) / 1e6) + " s";
    svg += "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + xml_text(title) + "</text>\n";

    double seconds = static_cast<double>(span) / 1e6;
    // About ten ticks at a round step (1, 2 or 5 times a power of ten) for
    // an axis of any length.
    double tick = 0.001;
    static constexpr double NEXT[] = {2, 2.5, 2};   // 1 -> 2 -> 5 -> 10
    // Takes the first step that divides the axis into ten parts or fewer. For 25 s, steps of 1 and
    // 2 give 25 and 12.5 parts, and 5 gives five, so the ticks stand at 0, 5, 10 up to 25.
    for (int step = 0; seconds / tick > 10; step = (step + 1) % 3) tick *= NEXT[step];
    int axis_y = TOP + std::max(rows, 1) * ROW_HEIGHT + 6;
    svg += "<line x1=\"" + std::to_string(CHART_LEFT) + "\" y1=\"" + std::to_string(axis_y) + "\" x2=\"" +
           std::to_string(CHART_LEFT + CHART_WIDTH) + "\" y2=\"" + std::to_string(axis_y) +
           "\" stroke=\"#555555\"/>\n";
    // The slack of a thousandth of a tick keeps the last tick when repeated adding has pushed t
    // slightly past the end.
    for (double t = 0; t <= seconds + tick / 1000; t += tick) {
        double x = x_of(static_cast<int64_t>(t * 1e6));
        char label[32];
        // The decimals follow the step, so that neighbouring ticks do not print the same number.
        snprintf(label, sizeof label, tick < 0.1 ? "%.3f s" : tick < 1 ? "%.1f s" : "%.0f s", t);
        svg += "<line x1=\"" + number(x) + "\" y1=\"" + std::to_string(TOP - 6) + "\" x2=\"" + number(x) +
               "\" y2=\"" + std::to_string(axis_y + 4) + "\" stroke=\"#e2e2e2\"/>\n";
        svg += "<text x=\"" + number(x) + "\" y=\"" + std::to_string(axis_y + 18) +
               "\" text-anchor=\"middle\" fill=\"#333333\">" + label + "</text>\n";
    }

    for (int i = 0; i < boot_rows; i++) {
        const boot_step &s = steps[static_cast<size_t>(i)];
        int y = TOP + i * ROW_HEIGHT;
        bool unknown = s.start_unset || s.end_unset;
        // A negative end means the step is still running. Its bar runs to the right edge, as does
        // that of a step whose end time is not known.
        int64_t end = s.end_us >= 0 && !s.end_unset ? s.end_us : span;
        double x = x_of(s.start_unset ? 0 : s.start_us);
        // At least three pixels wide, so a short step can still be seen: at 80 pixels a second, 10
        // ms would be 0.8.
        double w = std::max(3.0, x_of(end) - x);
        std::string label = s.id + (s.action.empty() ? "" : " (" + s.action + ")");
        if (!s.command.empty()) label += " " + s.command;
        // The UTF-8 repair comes first because cut_characters counts first bytes, which only works
        // on well-formed text.
        label = cut_characters(valid_utf8(label), 34);
        svg += "<text x=\"10\" y=\"" + std::to_string(y + 17) + "\">" + xml_text(label) + "</text>\n";
        // Faintness marks doubt: a quarter opaque when a time is not known, half when the step
        // still runs. The title element inside the bar is what browsers show as its tooltip, with
        // the duration or the reason there is none.
        svg += "<rect x=\"" + number(x) + "\" y=\"" + std::to_string(y + 4) + "\" width=\"" + number(w) +
               "\" height=\"" + std::to_string(ROW_HEIGHT - 8) + "\" fill=\"" + bar_colour(s) + "\"" +
               (unknown ? " fill-opacity=\"0.25\"" : s.end_us < 0 ? " fill-opacity=\"0.5\"" : "") + "><title>" +
               xml_text(valid_utf8(s.id) + ": " +
                        (unknown ? std::string("time not known: stamped before the clock was set")
                         : s.end_us >= 0 ? number(static_cast<double>(s.end_us - s.start_us) / 1e6) + " s"
                                         : std::string("still running"))) +
               "</title></rect>\n";
    }

    // The init scripts below, in the order they started; a grey line from
    // the end of the script each one waited for last to its start.
    for (size_t k = 0; k < timeline.rc_steps.size(); k++) {
        const rc_step &s = timeline.rc_steps[k];
        int y = TOP + (boot_rows + static_cast<int>(k)) * ROW_HEIGHT;
        bool unknown = s.start_unset || s.end_unset;
        int64_t end = s.end_us >= 0 && !s.end_unset ? s.end_us : span;
        double x = x_of(s.start_unset ? 0 : s.start_us);
        double w = std::max(3.0, x_of(end) - x);
        // The tooltip lists every script this one waited for; the label has room only for the
        // first name in the list, which is also where the grey line starts.
        std::string waited;
        for (const std::string &name : s.waited) waited += (waited.empty() ? "" : ", ") + name;
        std::string label = s.name + (s.action == "start" ? "" : " (" + s.action + ")") +
                            (s.waited.empty() ? "" : " after " + s.waited[0]);
        label = cut_characters(valid_utf8(label), 34);
        // The colour tells how the script ended; any state other than these three gets the normal
        // script colour, including one still running.
        const char *colour = s.state == "failed" || s.state == "timeout" ? ADMIN_COLOUR_RC_FAILED
                             : s.state == "skipped"                       ? ADMIN_COLOUR_RC_SKIPPED
                                                                          : ADMIN_COLOUR_RC;
        std::string about = unknown ? std::string("time not known: stamped before the clock was set")
                            : s.end_us >= 0 ? number(static_cast<double>(s.end_us - s.start_us) / 1e6) + " s"
                                            : std::string("still running");
        about += ", " + s.state + (s.exit.empty() ? "" : " (" + s.exit + ")");
        if (!waited.empty()) about += ", waited for " + waited;
        svg += "<text x=\"10\" y=\"" + std::to_string(y + 17) + "\">" + xml_text(label) + "</text>\n";
        svg += "<rect x=\"" + number(x) + "\" y=\"" + std::to_string(y + 4) + "\" width=\"" + number(w) +
               "\" height=\"" + std::to_string(ROW_HEIGHT - 8) + "\" fill=\"" + colour + "\"" +
               (unknown ? " fill-opacity=\"0.25\"" : s.end_us < 0 ? " fill-opacity=\"0.5\"" : "") + "><title>" +
               xml_text(valid_utf8(s.name + ": " + about)) + "</title></rect>\n";
        // Without a known start there is no point for the line to end at.
        if (s.waited.empty() || s.start_unset) continue;
        // Only rows above this one are searched. A script whose end is missing or not known gets
        // no line, as its starting point could not be placed.
        for (size_t m = 0; m < k; m++) {
            const rc_step &d = timeline.rc_steps[m];
            if (d.name != s.waited[0] || d.end_us < 0 || d.end_unset) continue;
            // Half a row down, so the line joins the middles of the two bars.
            int from_y = TOP + (boot_rows + static_cast<int>(m)) * ROW_HEIGHT + ROW_HEIGHT / 2;
            svg += "<line x1=\"" + number(x_of(d.end_us)) + "\" y1=\"" + std::to_string(from_y) + "\" x2=\"" +
                   number(x) + "\" y2=\"" + std::to_string(y + ROW_HEIGHT / 2) +
                   "\" stroke=\"#7f8c8d\" stroke-width=\"1\"/>\n";
        }
    }

    // Written last, so the dashed lines lie over the bars. The caller picks the height of the
    // text, because the two marks may stand close together and their words would overlap on one
    // line.
    auto mark = [&](int64_t us, const char *colour, const std::string &text, int text_y) {
        double x = x_of(us);
        svg += "<line x1=\"" + number(x) + "\" y1=\"" + std::to_string(TOP - 10) + "\" x2=\"" + number(x) +
               "\" y2=\"" + std::to_string(axis_y) + "\" stroke=\"" + colour +
               "\" stroke-width=\"2\" stroke-dasharray=\"5,3\"/>\n";
        svg += "<text x=\"" + number(x + 4) + "\" y=\"" + std::to_string(text_y) + "\" fill=\"" + colour + "\">" +
               xml_text(text) + "</text>\n";
    };
    if (!timeline.boot_record_unset) mark(timeline.boot_record_us, "#7d3c98", "boot record", TOP - 14);
    // Drawn only for a level that was entered at a known time, the same case in which the title
    // gives the seconds.
    if (timeline.level_us >= 0 && !timeline.level_unset) mark(timeline.level_us, "#222222", std::string("level ") + timeline.level, TOP - 28);
    svg += "</svg>\n";
    return svg;
}
