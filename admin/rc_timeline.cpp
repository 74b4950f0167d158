// The init scripts on the boot timeline: the runner stamps each action
// with the wall clock, as pid 1 stamps its records, so both count from the
// same origin.
#include "admin/rc_view.h"

static std::string exit_words(const rc::ExitStatus &exit) {
    switch (exit.kind) {
    case rc::ExitStatus::code: return "exit " + std::to_string(exit.value);
    case rc::ExitStatus::signal: return "signal " + std::to_string(exit.value);
    case rc::ExitStatus::none: break;
    }
    return "";
}

void add_rc_steps(boot_timeline *timeline, const rc::StateFile &state) {
    timeline->rc_level = state.level;
    // A stamp on the other side of the clock's setting than the origin
    // cannot be placed: shown as not known, like such a record of pid 1.
    const int64_t set_us = ADMIN_CLOCK_SET_EPOCH * 1000000;
    bool origin_early = timeline->origin_epoch_us < set_us;
    auto unset = [&](rc::Stamp stamp) { return (stamp < set_us) != origin_early; };
    for (const rc::ScriptRecord &r : state.scripts) {
        rc_step step;
        step.name = r.name;
        step.action = rc::action_word(r.action);
        step.state = rc::state_word(r.state);
        step.exit = exit_words(r.exit);
        step.waited = r.waited;
        step.start_unset = r.start < 0 || unset(r.start);
        step.start_us = step.start_unset ? 0 : r.start - timeline->origin_epoch_us;
        if (r.end >= 0) {
            step.end_unset = unset(r.end);
            step.end_us = step.end_unset ? 0 : r.end - timeline->origin_epoch_us;
        }
        timeline->rc_steps.push_back(step);
    }
}
