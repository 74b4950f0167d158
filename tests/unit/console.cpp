// The console device: its choice along the fall-back chain, its opening and
// the reset of its terminal modes, inside a private /dev. Open attempts are
// observed (and refused at will) through fanotify permission events, so the
// exact sequence of paths tried is visible.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/state.h"
#include "system/system.h"
#include "tests/support/private_paths.h"

namespace {

// Records every attempt to open a watched path and refuses the attempt
// while the path's refusal budget lasts (-1: refuse for ever).
class open_watch {
public:
    // FAN_CLASS_CONTENT is a class that permits permission events. The listener starts in the
    // body, once every member is initialised, because it uses the lock and both containers, which
    // are declared after the thread itself.
    open_watch() {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (fan_ >= 0) listener_ = std::thread([this] { listen(); });
    }
    // Writing to the eventfd wakes the listener from its endless poll. It is joined before the
    // descriptors close, so it never polls a closed one, and because destroying a joinable
    // std::thread ends the program.
    ~open_watch() {
        uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) {}
        if (listener_.joinable()) listener_.join();
        if (fan_ >= 0) close(fan_);
        close(stop_);
    }
    // False when fanotify_init failed, for example without CAP_SYS_ADMIN. No listener runs then,
    // so a test must check this before it calls watch().
    bool ready() const { return fan_ >= 0; }
    // `refusals` attempts are refused before the path opens normally.
    bool watch(const std::string &path, int refusals) {
        {
            // The budget is stored before the mark exists, so the first event already finds it.
            std::lock_guard<std::mutex> hold(lock_);
            refusals_[path] = refusals;
        }
        // The mark sits on the inode, not the name: the file must already exist, and one created
        // later under the same path would not be watched.
        return fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) == 0;
    }
    // Returns a copy, since the listener may still append. It records an attempt before answering
    // it, so once an open has returned, its attempt is in the list.
    std::vector<std::string> attempts() {
        std::lock_guard<std::mutex> hold(lock_);
        return attempts_;
    }

private:
    // Answers permission events until the destructor signals. The kernel holds each opener until
    // its answer arrives, and here the opener is the test itself, so this has to run on a thread
    // of its own.
    void listen() {
        for (;;) {
            pollfd p[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            // After EINTR both revents are still 0 from the initialiser, so the checks below fall
            // through to a fresh poll.
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = read(fan_, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
            // One read can return several events. Each holds up an opener and carries its own
            // descriptor, so each needs an answer and a close.
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                char link[64], path[512] = "";
                // The event brings an open descriptor instead of a name; its /proc link gives the
                // path. readlink adds no terminator, hence the byte kept free. If it fails, the
                // path stays empty.
                snprintf(link, sizeof link, "/proc/self/fd/%d", event->fd);
                ssize_t len = readlink(link, path, sizeof path - 1);
                if (len > 0) path[len] = '\0';
                fanotify_response answer{};
                answer.fd = event->fd;
                answer.response = FAN_ALLOW;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    attempts_.push_back(path);
                    // A path without a budget gets 0 here and is allowed. With a budget of 4, four
                    // opens are denied while it counts down to 0 and the fifth passes; -1 is
                    // nonzero and never counted down, so it denies for ever.
                    int &left = refusals_[path];
                    if (left != 0) {
                        answer.response = FAN_DENY;
                        if (left > 0) left--;
                    }
                }
                // The answer names the event by its descriptor, so the descriptor is closed only
                // afterwards.
                if (write(fan_, &answer, sizeof answer) < 0) {}
                close(event->fd);
            }
        }
    }

    int fan_ = -1;
    int stop_ = -1;
    std::thread listener_;
    // Guards refusals_ and attempts_, which the test thread and the listener share.
    std::mutex lock_;
    // Opens still to be refused, by path; 0 allows, a negative value refuses without end.
    std::map<std::string, int> refusals_;
    // Watched paths in the order their opens were tried, refused ones included.
    std::vector<std::string> attempts_;
};

// Candidates as plain files of their own on the private /dev, so no other
// process on the machine shares their inodes. /dev/null included.
void make_candidates(const std::vector<std::string> &paths) {
    // A mount point cannot be unlinked, so whatever is mounted on /dev/null is detached first.
    // Without the unlink, write_file would write into the device instead of making a plain file.
    // Both results are ignored, as either step may find nothing to do.
    umount2("/dev/null", MNT_DETACH);
    unlink("/dev/null");
    for (const std::string &path : paths) write_file(path, "");
}

// An override or CONSOLE value must be a character device: a node with the
// numbers of /dev/null. The kernel reports no permission events for opens
// of devices, so its open attempts are not seen by open_watch; it is
// refused by not being there.
void make_device(const std::string &path) {
    // mknod fails on an existing name, so any earlier node goes first. A failed ASSERT returns
    // only from this helper; the calling test is marked as failed but runs on.
    unlink(path.c_str());
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << path;
}

const int NEVER_OPENS = -1;

}  // namespace

// Runs console_select once per case and checks both the device chosen and the watched opens that
// led to it. An override that fails leads straight to /dev/console, even though a working CONSOLE
// device is there.
TEST(ConsoleSelect, FollowsTheFallBackChain) {
    struct chain_case {
        const char *what;
        const char *override_path;  // null: unset
        const char *environment;    // null: CONSOLE unset
        std::vector<std::string> refused;
        // The full chain as it should be tried; override and CONSOLE devices are filtered out
        // before comparing, because their opens raise no events.
        std::vector<std::string> expected_attempts;
        const char *expected_device;
    };
    const std::string own = "/dev/ttyOWN", env = "/dev/ttyENV";
    const std::string console = "/dev/console", tty0 = "/dev/tty0", null = "/dev/null";
    // When /dev/console and /dev/tty0 both fail, /dev/null is chosen without an attempt on it. A
    // path that appears twice in the chain is tried twice, not skipped.
    const chain_case cases[] = {
        {"override wins", "/dev/ttyOWN", "/dev/ttyENV", {}, {own}, "/dev/ttyOWN"},
        {"CONSOLE next", nullptr, "/dev/ttyENV", {}, {env}, "/dev/ttyENV"},
        {"default console", nullptr, nullptr, {}, {console}, "/dev/console"},
        {"failing override skips CONSOLE", "/dev/ttyOWN", "/dev/ttyENV", {own}, {own, console}, "/dev/console"},
        {"failing CONSOLE", nullptr, "/dev/ttyENV", {env}, {env, console}, "/dev/console"},
        {"then tty0", nullptr, "/dev/ttyENV", {env, console}, {env, console, tty0}, "/dev/tty0"},
        {"nothing opens", nullptr, "/dev/ttyENV", {env, console, tty0}, {env, console, tty0}, "/dev/null"},
        {"default console fails", nullptr, nullptr, {console, tty0}, {console, tty0}, "/dev/null"},
        {"CONSOLE naming the console is tried twice", nullptr, "/dev/console", {console, tty0},
         {console, console, tty0}, "/dev/null"},
        {"empty CONSOLE counts as set", nullptr, "", {}, {console}, "/dev/console"},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.what);
        run_privately(PRIVATE_DEV, [&] {
            // The files must exist before they can be marked.
            make_candidates({console, tty0, null});
            open_watch watch;
            ASSERT_TRUE(watch.ready()) << "fanotify permission events are needed to observe open attempts";
            std::vector<std::string> expected_attempts;
            for (const std::string &path : {own, env, console, tty0, null}) {
                bool refused = false;
                for (const std::string &r : c.refused) refused |= r == path;
                if (path == own || path == env) {
                    // A refused device is simply not created. In "failing CONSOLE", /dev/ttyENV is
                    // absent and /dev/console has budget 0, so the only attempt expected below is
                    // /dev/console.
                    if (!refused) make_device(path);
                    continue;
                }
                ASSERT_TRUE(watch.watch(path, refused ? NEVER_OPENS : 0)) << path;
            }
            for (const std::string &path : c.expected_attempts)
                if (path != own && path != env) expected_attempts.push_back(path);
            // Static, because console_override is given the address of this array and not a copy
            // of the text.
            static char override_text[64];
            if (c.override_path) {
                snprintf(override_text, sizeof override_text, "%s", c.override_path);
                console_override = override_text;
            } else {
                console_override = nullptr;
            }
            // Both branches are needed: an inherited CONSOLE would change the unset cases, and an
            // empty value is not the same as an unset one.
            if (c.environment) setenv("CONSOLE", c.environment, 1);
            else unsetenv("CONSOLE");
            // Cleared so that the check for non-null proves this call made the choice.
            console_device = nullptr;

            console_select();

            ASSERT_NE(console_device, nullptr);
            EXPECT_STREQ(console_device, c.expected_device);
            // /dev/null is watched with budget 0, so opening it would succeed but show up as an
            // extra attempt.
            EXPECT_EQ(watch.attempts(), expected_attempts) << "/dev/null must never be opened";
        });
    }
}

TEST(ConsoleSelect, ClearingTheOverrideReturnsToConsoleVariable) {
    run_privately(PRIVATE_DEV, [] {
        make_candidates({"/dev/console"});
        make_device("/dev/ttyOWN");
        // Both devices exist, so precedence alone decides, and the second call must replace the
        // first choice.
        make_device("/dev/ttyENV");
        static char override_text[] = "/dev/ttyOWN";
        setenv("CONSOLE", "/dev/ttyENV", 1);
        console_override = override_text;
        console_select();
        EXPECT_STREQ(console_device, "/dev/ttyOWN");
        console_override = nullptr;
        console_select();
        EXPECT_STREQ(console_device, "/dev/ttyENV");
    });
}

TEST(ConsoleOpen, GivesUpAfterFiveAttempts) {
    run_privately(PRIVATE_DEV, [] {
        static char path[] = "/dev/ttyREFUSING";
        // The file exists, so the opens fail by refusal and not by absence.
        make_candidates({path});
        open_watch watch;
        ASSERT_TRUE(watch.ready()) << "fanotify permission events are needed to observe open attempts";
        ASSERT_TRUE(watch.watch(path, NEVER_OPENS));
        console_device = path;
        EXPECT_LT(console_open(O_RDWR | O_NOCTTY), 0);
        EXPECT_EQ(watch.attempts().size(), 5u);
    });
}

TEST(ConsoleOpen, KeepsTryingUntilTheDeviceOpens) {
    run_privately(PRIVATE_DEV, [] {
        static char path[] = "/dev/ttyLATE";
        make_candidates({path});
        open_watch watch;
        ASSERT_TRUE(watch.ready()) << "fanotify permission events are needed to observe open attempts";
        // Four refusals leave the fifth attempt, the last one console_open makes, to succeed. One
        // more and it would give up as in the test above.
        ASSERT_TRUE(watch.watch(path, 4));
        console_device = path;
        int fd = console_open(O_WRONLY | O_NOCTTY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(watch.attempts().size(), 5u);
        if (fd >= 0) close(fd);
    });
}

TEST(ConsoleOpen, UnsetDeviceNeverOpens) {
    console_device = nullptr;
    EXPECT_LT(console_open(O_RDWR | O_NOCTTY), 0);
}

TEST(ConsoleOpen, NonBlockingOnlyWhenAsked) {
    struct flags_case {
        int flags;
        bool non_blocking;
    };
    const flags_case cases[] = {
        {O_RDWR | O_NOCTTY, false},
        {O_WRONLY | O_NOCTTY, false},
        {O_RDWR | O_NOCTTY | O_NONBLOCK, true},
        {O_WRONLY | O_NOCTTY | O_NONBLOCK, true},
    };
    run_privately(PRIVATE_DEV, [&cases] {
        // The master stays open throughout, since a pty slave cannot be opened once its master is
        // closed.
        pty_pair pty = open_pty();
        ASSERT_GE(pty.master, 0);
        static char path[64];
        snprintf(path, sizeof path, "%s", pty.slave.c_str());
        console_device = path;
        for (const flags_case &c : cases) {
            SCOPED_TRACE(c.flags);
            int fd = console_open(c.flags);
            ASSERT_GE(fd, 0);
            // F_GETFL reports the access mode and status flags but not O_NOCTTY, so the two parts
            // are compared separately.
            int status = fcntl(fd, F_GETFL);
            EXPECT_EQ((status & O_NONBLOCK) != 0, c.non_blocking);
            EXPECT_EQ(status & O_ACCMODE, c.flags & O_ACCMODE);
            close(fd);
        }
    });
}

// A FIFO without a writer blocks a plain read-only open; the console open
// must not, yet the descriptor it returns must block.
TEST(ConsoleOpen, OpenNeverBlocksButTheDescriptorDoes) {
    run_privately(PRIVATE_DEV, [] {
        static char path[] = "/dev/console-fifo";
        ASSERT_EQ(mkfifo(path, 0600), 0);
        console_device = path;
        alarm(60);  // a blocking open would hang the child; die instead
        int fd = console_open(O_RDONLY | O_NOCTTY);
        alarm(0);
        ASSERT_GE(fd, 0);
        // The descriptor must come back without O_NONBLOCK, although the open returned at once
        // with no writer present.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        close(fd);
    });
}

TEST(ConsoleWrite, EmptyStringOpensAndClosesTheConsole) {
    run_privately(PRIVATE_DEV, [] {
        static char path[] = "/dev/ttyWATCHED";
        make_candidates({path});
        // The old content shows whether the open truncates: an empty write must leave it alone.
        write_file(path, "old");
        open_watch watch;
        ASSERT_TRUE(watch.ready()) << "fanotify permission events are needed to observe open attempts";
        ASSERT_TRUE(watch.watch(path, 0));
        console_device = path;
        console_write("");
        EXPECT_EQ(watch.attempts().size(), 1u);
        EXPECT_EQ(read_file(path), "old");
        console_write("new");
        // "new" is as long as "old", so writing from offset 0 replaces it exactly; appending would
        // give "oldnew".
        EXPECT_EQ(read_file(path), "new");
    });
}

TEST(ConsoleReset, WritesTheFixedModeAndKeepsTheLineShape) {
    run_privately(PRIVATE_DEV, [] {
        pty_pair pty = open_pty();
        ASSERT_GE(pty.master, 0);
        // Terminal modes belong to the line, not to a descriptor, so this one can set them up and
        // later see what the reset did through its own open. O_NOCTTY keeps the pty from becoming
        // the controlling terminal.
        int slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);

        // A line in an odd shape. The pty itself insists on 8 data bits
        // without parity bit, so the shape is made of what it keeps.
        termios odd;
        ASSERT_EQ(tcgetattr(slave, &odd), 0);
        odd.c_iflag = IGNBRK | INLCR | IUCLC | IMAXBEL | IUTF8;
        odd.c_oflag = OPOST | OCRNL | TAB3;
        odd.c_lflag = ISIG | ICANON | ECHOE | ECHOK | IEXTEN | NOFLSH | TOSTOP;
        odd.c_cflag = B57600 | CS8 | CSTOPB | PARODD | CRTSCTS | CMSPAR | (B9600 << 16);
        odd.c_line = 0;
        // Entry i holds 100 + i, so a kept character can be told from one that was overwritten or
        // moved.
        for (int i = 0; i < NCCS; i++) odd.c_cc[i] = (cc_t)(100 + i);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &odd), 0);
        // tcsetattr succeeds even if only some of the changes took effect, so the modes are read
        // back. The asserts below make sure that the bits the reset must clear were really set;
        // otherwise the later checks would prove nothing.
        termios shaped;
        ASSERT_EQ(tcgetattr(slave, &shaped), 0);
        ASSERT_EQ(shaped.c_cflag & CRTSCTS, CRTSCTS);
        ASSERT_EQ(shaped.c_cflag & CMSPAR, CMSPAR);
        ASSERT_NE(shaped.c_cflag & CIBAUD, 0u);
        ASSERT_EQ(shaped.c_cflag & CBAUD, (tcflag_t)B57600);

        // Pending input that the reset must discard.
        ASSERT_EQ(write(pty.master, "typed ahead\n", 12), 12);
        static char path[64];
        snprintf(path, sizeof path, "%s", pty.slave.c_str());
        console_device = path;

        console_reset_terminal();

        termios now;
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        // These three words are compared whole, so a leftover bit of the odd shape would show.
        EXPECT_EQ(now.c_iflag, 3332u);
        EXPECT_EQ(now.c_oflag, 5u);
        EXPECT_EQ(now.c_lflag, 3595u);
        // Speed, size, stop bits and PARODD survive from the odd shape; CREAD, HUPCL and CLOCAL
        // are added; CRTSCTS, CMSPAR and the input speed field are gone. The checks that follow
        // repeat this in parts, so a failure names the group at fault.
        EXPECT_EQ(now.c_cflag, (tcflag_t)(B57600 | CS8 | CSTOPB | PARODD | CREAD | HUPCL | CLOCAL));
        EXPECT_EQ(now.c_cflag & CBAUD, (tcflag_t)B57600);
        EXPECT_EQ(now.c_cflag & CSIZE, (tcflag_t)CS8);
        EXPECT_EQ(now.c_cflag & (CSTOPB | PARODD), (tcflag_t)(CSTOPB | PARODD));
        EXPECT_EQ(now.c_cflag & (CRTSCTS | CMSPAR | CIBAUD), 0u);
        EXPECT_EQ(now.c_cflag & (CREAD | HUPCL | CLOCAL), (tcflag_t)(CREAD | HUPCL | CLOCAL));
        EXPECT_EQ(now.c_line, shaped.c_line);

        struct cc_case {
            int index;
            int value;  // -1: keeps what the line had
        };
        // Ten characters get fixed values; the other seven must equal what was read back before
        // the reset.
        const cc_case chars[] = {
            {VINTR, 3}, {VQUIT, 28}, {VERASE, 127}, {VKILL, 24}, {VEOF, 4}, {VTIME, 0},
            {VMIN, 1}, {VSTART, 17}, {VSTOP, 19}, {VSUSP, 26}, {VSWTC, -1}, {VEOL, -1},
            {VREPRINT, -1}, {VDISCARD, -1}, {VWERASE, -1}, {VLNEXT, -1}, {VEOL2, -1},
        };
        for (const cc_case &c : chars) {
            SCOPED_TRACE(c.index);
            EXPECT_EQ(now.c_cc[c.index], c.value < 0 ? shaped.c_cc[c.index] : (cc_t)c.value);
        }

        // With the input discarded a blocking read would wait for ever; non-blocking, it fails at
        // once, which is the result wanted.
        fcntl(slave, F_SETFL, O_RDWR | O_NONBLOCK);
        char buffer[64];
        EXPECT_LT(read(slave, buffer, sizeof buffer), 0) << "pending input was not discarded";
        close(slave);
    });
}

TEST(ConsoleReset, UnopenableConsoleIsReportedToTheSystemLog) {
    run_privately(PRIVATE_DEV, [] {
        // Bound before the reset, so the message has a receiver when it is sent.
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        static char path[] = "/dev/no-console-here";
        console_device = path;
        console_reset_terminal();
        std::vector<std::string> lines = drain_syslog(log, 2000);
        // One report in total, however many attempts the open makes.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" init: can't open /dev/no-console-here"), std::string::npos) << lines[0];
        // The expected text is 31 characters long, so this checks that the line ends right after
        // the path, with no error text or newline behind it.
        EXPECT_EQ(lines[0].substr(lines[0].size() - 31), "can't open /dev/no-console-here");
    });
}
