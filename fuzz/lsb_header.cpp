// The LSB header reader over arbitrary script text, as any package (or a
// file dropped into the scripts' folder) may hold it, and the order the
// runner builds from such headers: every word a header gives must be one
// word, and the graph of any stage must be acyclic and cover every script.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_world.h"
#include "rc/facilities.h"
#include "rc/graph.h"
#include "rc/lsb_header.h"

namespace {

bool one_word(const std::string &w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
    return true;
}

void check_header(const rc::LsbHeader &h) {
    const std::vector<std::string> *lists[] = {&h.provides,     &h.required_start, &h.required_stop,
                                               &h.should_start, &h.should_stop,    &h.start_before,
                                               &h.stop_after,   &h.default_start,  &h.default_stop};
    for (const std::vector<std::string> *list : lists) {
        if (!h.present && !list->empty()) abort();
        for (const std::string &w : *list)
            if (!one_word(w)) abort();
    }
    if (!h.present && (h.interactive || !h.short_description.empty() || !h.description.empty())) abort();
    if (h.short_description.find('\n') != std::string::npos || h.description.find('\n') != std::string::npos)
        abort();
    for (const std::string &p : h.problems)
        if (p.compare(0, 5, "line ") != 0 || p.find('\n') != std::string::npos) abort();
}

void check_graph(const rc::Graph &g) {
    std::size_t n = g.nodes.size();
    for (std::size_t i = 0; i < n; ++i)
        for (const rc::Edge &e : g.nodes[i].after)
            if (e.from >= n || e.from == i) abort();
    if (rc::serial_order(g).size() != n) abort();
}

}  // namespace

int fuzz_lsb_header(const uint8_t *data, size_t size) {
    // Up to four scripts, separated by NUL bytes, form one stage; the map
    // is a small one of the stock kind, with an extra order line.
    static const rc::Facilities map = rc::parse_facilities(
        "$local_fs boot\n$network networking boot\n$syslog rsyslog boot\n$time hwclock boot\n"
        "mountkernfs boot\nafter networking udev\n");
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<rc::Script> stage;
    while (stage.size() < 4) {
        std::size_t nul = text.find('\0');
        rc::Script s{"s" + std::to_string(stage.size()), rc::parse_lsb_header(text.substr(0, nul))};
        check_header(s.header);
        stage.push_back(std::move(s));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    // The same names as the scripts' Provides: a stage may name itself.
    if (stage.size() > 1) stage.back().name = "networking";
    std::vector<rc::Script> earlier(stage.begin(), stage.begin() + 1);
    check_graph(rc::build_graph(rc::Action::start, stage, {}, map));
    check_graph(rc::build_graph(rc::Action::stop, stage, {}, map));
    check_graph(rc::build_graph(rc::Action::start, stage, earlier, map));
    return 0;
}

#ifdef VELMORA_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_lsb_header(data, size); }
#endif
