// When a shutdown happens and when its warnings go out, and what they say.
#include <cctype>
#include <cstdio>

#include "commands/commands.h"

static bool all_digits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isdigit((unsigned char)c)) return false;
    return true;
}

int parse_shutdown_time(const std::string &text, time_t now, time_t *when) {
    if (text == "now") {
        *when = now;
        return 0;
    }
    // A bare number is minutes too: what scripts have long written, and
    // what configuration tools' reboot modules send.
    if (all_digits(text) || (text.size() > 1 && text[0] == '+')) {
        std::string minutes = text[0] == '+' ? text.substr(1) : text;
        // Ten thousand minutes is about a week; more is a typing error.
        if (!all_digits(minutes) || minutes.size() > 5) return -1;
        *when = now + (time_t)std::stol(minutes) * 60;
        return 0;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) return -1;
    std::string hours = text.substr(0, colon), minutes = text.substr(colon + 1);
    if (!all_digits(hours) || hours.size() > 2 || !all_digits(minutes) || minutes.size() != 2) return -1;
    int h = std::stoi(hours), m = std::stoi(minutes);
    if (h > 23 || m > 59) return -1;
    struct tm local;
    localtime_r(&now, &local);
    local.tm_hour = h;
    local.tm_min = m;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    time_t today = mktime(&local);
    // The minute that is running now is now, not tomorrow.
    if (today <= now && now - today < 60) {
        *when = now;
        return 0;
    }
    if (today < now) {
        // Already past today: the same clock time tomorrow. Through the
        // calendar rather than +86400, so a change of daylight saving time
        // between now and then does not move it by an hour.
        localtime_r(&now, &local);
        local.tm_mday += 1;
        local.tm_hour = h;
        local.tm_min = m;
        local.tm_sec = 0;
        local.tm_isdst = -1;
        today = mktime(&local);
    }
    *when = today;
    return 0;
}

// Remaining seconds at which a warning goes out, below the hourly ones.
static const int64_t warning_marks[] = {1800, 900, 600, 300, 180, 120, 60, 0};

int64_t next_warning_after(int64_t remaining) {
    if (remaining <= 0) return 0;
    if (remaining > 3600) {
        // On the hour marks while more than an hour is left.
        int64_t mark = ((remaining - 1) / 3600) * 3600;
        return remaining - mark;
    }
    for (int64_t mark : warning_marks)
        if (mark < remaining) return remaining - mark;
    return remaining;
}

std::string remaining_phrase(int64_t remaining) {
    if (remaining <= 0) return "now";
    if (remaining < 60) return "in " + std::to_string(remaining) + (remaining == 1 ? " second" : " seconds");
    int64_t minutes = (remaining + 30) / 60;
    return "in " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

std::string action_phrase(down_action action) { return down_action_warned(action); }

std::string shown_safely(const std::string &text) {
    std::string shown;
    for (char c : text) {
        unsigned char byte = (unsigned char)c;
        if (byte == '\n' || (byte >= 0x20 && byte != 0x7f)) {
            shown += c;
        } else {
            shown += '^';
            shown += byte == 0x7f ? '?' : (char)(byte + '@');
        }
    }
    return shown;
}

std::string warning_text(const std::string &host, time_t now, down_action action, int64_t remaining,
                         const std::string &message, bool cancelled) {
    char stamp[64] = "";
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%a %Y-%m-%d %H:%M:%S %Z", &local);
    std::string text = "\r\nBroadcast message from root@" + shown_safely(host) + " (" + stamp + "):\r\n\r\n";
    if (cancelled) {
        text += "The system shutdown has been cancelled.\r\n";
    } else {
        text += "The system is going down for " + action_phrase(action) + " " + remaining_phrase(remaining) + "!\r\n";
    }
    if (!message.empty()) {
        for (char c : shown_safely(message)) {
            if (c == '\n') text += "\r\n";
            else text += c;
        }
        text += "\r\n";
    }
    return text + "\r\n";
}
