// A sandbox for the way down: pid 1 in new user, mount and pid
// namespaces whose every mount is fresh (a tmpfs root with the programs
// copied in, a tmpfs /dev, /proc, extra tmpfs mounts to be unmounted).
//
// The final step unmounts every file system it sees and remounts what
// stays read-only; a remount is a change of the file system itself, so
// in a sandbox that binds host trees it would make the host's file
// systems read-only. Here no mount belongs to the host: the old root is
// detached after pivot_root, and the user namespace is the second guard,
// since its root may not remount, swap off or reboot anything the host
// owns. `host_free` checks both before any test starts the final step.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// Polls `condition` every 50 ms for up to `seconds`.
template <class F>
bool fresh_root_wait(F condition, int seconds = 30) {
    for (int i = 0; i < seconds * 20; i++) {
        if (condition()) return true;
        usleep(50 * 1000);
    }
    return condition();
}

class fresh_root {
public:
    fresh_root();
    ~fresh_root();
    fresh_root(const fresh_root &) = delete;
    fresh_root &operator=(const fresh_root &) = delete;

    // Before boot(): a host program copied to `inside` with the shared
    // libraries it needs (at their own paths), a text file, a directory,
    // a symbolic link, and a tmpfs mounted at `inside` (in the given order,
    // so nested mounts work).
    void program(const std::string &host_path, const std::string &inside);
    void text(const std::string &inside, const std::string &content, int mode = 0644);
    void directory(const std::string &inside);
    void link(const std::string &target, const std::string &inside);
    void tmpfs(const std::string &inside);

    // Starts /sbin/init as pid 1 with `args`. False, with failure(), when
    // it could not start.
    bool boot(const std::vector<std::string> &args = {});
    const std::string &failure() const { return failure_; }
    pid_t init_pid() const { return init_pid_; }

    // Empty when pid 1's namespaces hold no mount of the host and are in a
    // user namespace of their own; else what is wrong.
    std::string host_free() const;
    // pid 1's mount table as it sees it.
    std::string mountinfo() const;
    // A path inside pid 1's root, reachable from here while it runs.
    std::string outside(const std::string &inside) const;
    // Everything written to /dev/console (a FIFO the test drains).
    std::string console();
    bool wait_console(const std::string &text, int seconds = 30);
    // Writes a request record into /dev/initctl.
    bool write_channel(const std::string &bytes) const;
    // Command lines of the live processes of the namespace (zombies left out).
    std::vector<std::string> commands() const;
    // Waits for pid 1 to end: 128 + the signal that ended it, or its exit
    // status; -1 while it still runs after `seconds`.
    int wait_end(int seconds);

    // The wtmp file as it was when pid 1 ended (after wait_end).
    std::string kept_wtmp() const;

private:
    struct step {
        int kind;            // 0 file, 1 directory, 2 link, 3 tmpfs
        std::string inside, source;
        int mode;
    };
    std::string dir_, staging_;
    std::vector<step> steps_;
    std::string failure_;
    pid_t keeper_ = -1, init_pid_ = -1;
    int console_fd_ = -1;
    bool stopping_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::string console_;
    int end_ = -1;
};
