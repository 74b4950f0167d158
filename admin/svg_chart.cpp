// The boot chart: a plain SVG document any browser shows, one bar per step
// in the order the steps began, on an axis in seconds from the first record.
#include <algorithm>
#include <cstdio>

#include "admin/admin.h"

constexpr int CHART_LEFT = 260;     // room for the labels
constexpr int CHART_WIDTH = 640;    // of the time axis
constexpr int ROW_HEIGHT = 26;
constexpr int TOP = 56;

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

static std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

static const char *bar_colour(const boot_step &step) {
    if (step.action == "sysinit" || (step.action.empty() && step.stage == '#')) return ADMIN_COLOUR_SYSINIT;
    if (step.action == "bootwait") return ADMIN_COLOUR_BOOTWAIT;
    return ADMIN_COLOUR_BOOT;
}

std::string boot_chart_svg(const boot_timeline &timeline) {
    std::vector<boot_step> steps = timeline.steps;
    std::stable_sort(steps.begin(), steps.end(),
                     [](const boot_step &a, const boot_step &b) { return a.start_us < b.start_us; });
    int64_t span = std::max<int64_t>(timeline.boot_record_us, timeline.level_us);
    for (const boot_step &s : steps) span = std::max(span, std::max(s.start_us, s.end_us));
    span = std::max<int64_t>(span, 1000);   // at least a millisecond wide
    double scale = static_cast<double>(CHART_WIDTH) / static_cast<double>(span);
    auto x_of = [&](int64_t us) { return CHART_LEFT + static_cast<double>(us) * scale; };

    int rows = static_cast<int>(steps.size());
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
    if (timeline.level_us >= 0) title += std::string(": level ") + timeline.level + " entered after " +
                                         number(static_cast<double>(timeline.level_us) / 1e6) + " s";
    svg += "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + xml_text(title) + "</text>\n";

    // Axis with about ten ticks at round steps.
    double seconds = static_cast<double>(span) / 1e6;
    static constexpr double TICKS[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5,
                                   1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1800, 3600};
    double tick = TICKS[sizeof TICKS / sizeof TICKS[0] - 1];
    for (double t : TICKS) {
        if (seconds / t <= 10) {
            tick = t;
            break;
        }
    }
    int axis_y = TOP + std::max(rows, 1) * ROW_HEIGHT + 6;
    svg += "<line x1=\"" + std::to_string(CHART_LEFT) + "\" y1=\"" + std::to_string(axis_y) + "\" x2=\"" +
           std::to_string(CHART_LEFT + CHART_WIDTH) + "\" y2=\"" + std::to_string(axis_y) +
           "\" stroke=\"#555555\"/>\n";
    for (double t = 0; t <= seconds + tick / 1000; t += tick) {
        double x = x_of(static_cast<int64_t>(t * 1e6));
        char label[32];
        snprintf(label, sizeof label, tick < 0.1 ? "%.3f s" : "%.1f s", t);
        svg += "<line x1=\"" + number(x) + "\" y1=\"" + std::to_string(TOP - 6) + "\" x2=\"" + number(x) +
               "\" y2=\"" + std::to_string(axis_y + 4) + "\" stroke=\"#e2e2e2\"/>\n";
        svg += "<text x=\"" + number(x) + "\" y=\"" + std::to_string(axis_y + 18) +
               "\" text-anchor=\"middle\" fill=\"#333333\">" + label + "</text>\n";
    }

    for (int i = 0; i < rows; i++) {
        const boot_step &s = steps[static_cast<size_t>(i)];
        int y = TOP + i * ROW_HEIGHT;
        int64_t end = s.end_us >= 0 ? s.end_us : span;
        double x = x_of(s.start_us);
        double w = std::max(3.0, x_of(end) - x);
        std::string label = s.id + (s.action.empty() ? "" : " (" + s.action + ")");
        if (!s.command.empty()) label += " " + s.command;
        if (label.size() > 34) label = label.substr(0, 33) + "…";
        svg += "<text x=\"10\" y=\"" + std::to_string(y + 17) + "\">" + xml_text(label) + "</text>\n";
        svg += "<rect x=\"" + number(x) + "\" y=\"" + std::to_string(y + 4) + "\" width=\"" + number(w) +
               "\" height=\"" + std::to_string(ROW_HEIGHT - 8) + "\" fill=\"" + bar_colour(s) + "\"" +
               (s.end_us < 0 ? " fill-opacity=\"0.5\"" : "") + "><title>" +
               xml_text(s.id + ": " + (s.end_us >= 0 ? number(static_cast<double>(s.end_us - s.start_us) / 1e6) + " s"
                                                       : std::string("still running"))) +
               "</title></rect>\n";
    }

    auto mark = [&](int64_t us, const char *colour, const std::string &text, int text_y) {
        double x = x_of(us);
        svg += "<line x1=\"" + number(x) + "\" y1=\"" + std::to_string(TOP - 10) + "\" x2=\"" + number(x) +
               "\" y2=\"" + std::to_string(axis_y) + "\" stroke=\"" + colour +
               "\" stroke-width=\"2\" stroke-dasharray=\"5,3\"/>\n";
        svg += "<text x=\"" + number(x + 4) + "\" y=\"" + std::to_string(text_y) + "\" fill=\"" + colour + "\">" +
               xml_text(text) + "</text>\n";
    };
    mark(timeline.boot_record_us, "#7d3c98", "boot record", TOP - 14);
    if (timeline.level_us >= 0) mark(timeline.level_us, "#222222", std::string("level ") + timeline.level, TOP - 28);
    svg += "</svg>\n";
    return svg;
}
