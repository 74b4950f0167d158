// velmora early-log: holds the system log's socket while no logger does.
// Until a logger listens on /dev/log, what pid 1, the runner and the
// scripts send there is lost; and after the logger stopped on the way down,
// what comes later too. The keeper binds /dev/log itself, keeps each
// message as it came (its priority, time and tag are in the datagram) in a
// spool file, and once another socket is at /dev/log (the logger started
// and bound its own) sends them there in their order and ends. The spool
// is on /var when it can be, so that what the way down sent after the
// logger stopped reaches the log at the next boot.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin/admin.h"

namespace {

constexpr char USAGE[] = "usage: velmora early-log\n";
constexpr char LOG_SOCKET[] = "/dev/log";
// The spools, the first whose folder can be written being used.
const char *const SPOOL_FOLDERS[] = {"/var/lib/velmora", "/run/velmora"};
constexpr char SPOOL_NAME[] = "/log-spool";
// Beyond this the spool takes no more messages, and counts them.
constexpr size_t SPOOL_MAX = 8 * 1024 * 1024;
// How often the socket's path is looked at for a logger's own socket.
constexpr int LOOK_MS = 200;
constexpr size_t DATAGRAM_MAX = 8192;

bool fill_address(struct sockaddr_un *address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, LOG_SOCKET, sizeof LOG_SOCKET);
    return true;
}

// A socket that a logger reads at /dev/log, connected; -1 when none.
int logger_socket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un address;
    fill_address(&address);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the spool's messages to `fd` in their order; false when one could
// not be sent (the rest stay for the next try).
bool send_spool(int fd, const std::string &spool, size_t *at) {
    std::string message;
    while (next_spooled_message(spool, at, &message)) {
        for (int tries = 0;; tries++) {
            if (send(fd, message.data(), message.size(), 0) >= 0) break;
            // A logger's queue that is full empties on its own.
            if ((errno != EAGAIN && errno != ENOBUFS && errno != EINTR) || tries == 100) return false;
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    return true;
}

std::string spool_path() {
    for (const char *folder : SPOOL_FOLDERS) {
        std::string path = std::string(folder) + SPOOL_NAME;
        mkdir(folder, 0755);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            close(fd);
            return path;
        }
    }
    return "";
}

// Hands every spool there is to the logger at `fd`, then removes them.
bool hand_over_spools(int fd) {
    bool all = true;
    for (const char *folder : SPOOL_FOLDERS) {
        std::string path = std::string(folder) + SPOOL_NAME, spool;
        if (read_whole_file(path, &spool) != 0) continue;
        size_t at = 0;
        if (send_spool(fd, spool, &at)) {
            unlink(path.c_str());
        } else {
            all = false;
        }
    }
    return all;
}

void keep(int listen_fd, const struct stat &own, const std::string &path) {
    int spool_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    size_t size = spool_fd >= 0 && fstat(spool_fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    unsigned long dropped = 0;
    for (;;) {
        struct pollfd p = {listen_fd, POLLIN, 0};
        int ready = poll(&p, 1, LOOK_MS);
        if (ready > 0) {
            char buffer[DATAGRAM_MAX];
            ssize_t got = recv(listen_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                std::string record = spooled_record(std::string(buffer, static_cast<size_t>(got)));
                if (spool_fd < 0 || size + record.size() > SPOOL_MAX ||
                    write(spool_fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
                    dropped++;
                } else {
                    size += record.size();
                }
            }
            continue;
        }
        // Another socket at the path: a logger bound its own.
        struct stat now;
        if (lstat(LOG_SOCKET, &now) != 0 || (now.st_dev == own.st_dev && now.st_ino == own.st_ino)) continue;
        int fd = logger_socket();
        if (fd < 0) continue;
        // What was still sent to the old socket goes after the rest.
        for (;;) {
            char buffer[DATAGRAM_MAX];
            ssize_t got = recv(listen_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) break;
            std::string record = spooled_record(std::string(buffer, static_cast<size_t>(got)));
            if (spool_fd >= 0 && write(spool_fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()))
                continue;
            dropped++;
        }
        if (spool_fd >= 0) close(spool_fd);
        close(listen_fd);
        if (dropped) {
            std::string note = "<28>velmora early-log: " + std::to_string(dropped) +
                               " messages sent before the logger started were not kept";
            send(fd, note.data(), note.size(), 0);
        }
        hand_over_spools(fd);
        close(fd);
        return;
    }
}

}  // namespace

void close_inherited(int keep, int keep_too) {
    long last = sysconf(_SC_OPEN_MAX);
    if (last < 0 || last > 65536) last = 65536;
    for (int fd = 3; fd < last; fd++)
        if (fd != keep && fd != keep_too) close(fd);
}

std::string spooled_record(const std::string &message) {
    return std::to_string(message.size()) + ":" + message + "\n";
}

bool next_spooled_message(const std::string &spool, size_t *at, std::string *message) {
    size_t colon = spool.find(':', *at);
    if (colon == std::string::npos || colon == *at || colon - *at > 9) return false;
    for (size_t k = *at; k < colon; k++)
        if (spool[k] < '0' || spool[k] > '9') return false;
    size_t length = std::stoul(spool.substr(*at, colon - *at));
    if (colon + 1 + length >= spool.size() || spool[colon + 1 + length] != '\n') return false;
    *message = spool.substr(colon + 1, length);
    *at = colon + 2 + length;
    return true;
}

int run_early_log(const std::vector<std::string> &args, std::string *err) {
    if (!args.empty()) {
        *err += USAGE;
        return ADMIN_UNREADABLE;
    }
    // A logger listens: it gets what an earlier keeper left, and no keeper
    // is needed.
    int fd = logger_socket();
    if (fd >= 0) {
        bool all = hand_over_spools(fd);
        close(fd);
        return all ? ADMIN_OK : ADMIN_REJECTED;
    }
    int listen_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    fill_address(&address);
    // A socket file that nobody reads is a logger's that ended.
    struct stat st;
    if (lstat(LOG_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(LOG_SOCKET);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        chmod(LOG_SOCKET, 0666) != 0 || lstat(LOG_SOCKET, &st) != 0) {
        *err += std::string("velmora early-log: cannot listen on ") + LOG_SOCKET + ": " + strerror(errno) + "\n";
        return ADMIN_REJECTED;
    }
    std::string path = spool_path();
    if (path.empty()) {
        *err += "velmora early-log: no folder for the spool can be written\n";
        unlink(LOG_SOCKET);
        return ADMIN_REJECTED;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *err += std::string("velmora early-log: cannot fork: ") + strerror(errno) + "\n";
        unlink(LOG_SOCKET);
        return ADMIN_REJECTED;
    }
    if (pid > 0) return ADMIN_OK;   // the socket is there before the caller goes on
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    for (int k = 0; k < 3 && null_fd >= 0; k++) dup2(null_fd, k);
    if (null_fd > 2) close(null_fd);
    close_inherited(listen_fd);
    signal(SIGHUP, SIG_IGN);
    keep(listen_fd, st, path);
    _exit(0);
}
