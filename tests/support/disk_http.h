// Requests to a Debian disk's machine through its forwards on the host's
// loopback, for the disk tests and the disk benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// Sends `request` (none when empty) to 127.0.0.1:`port` and reads the reply
// until the server closes, or until it is silent for `seconds`; with no
// request, until the first line end (a greeting). What came, or "".
inline std::string tcp_exchange(int port, const std::string &request, int seconds) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        (request.empty() || write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            reply.append(buffer, static_cast<size_t>(n));
            if (request.empty() && reply.find('\n') != std::string::npos) break;
        }
    }
    close(fd);
    return reply;
}

// The reply to "GET /" on 127.0.0.1:`port` (head and body), or "" when
// nothing answered within a few seconds.
inline std::string http_get(int port) { return tcp_exchange(port, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", 10); }

// The line an SSH server says first on 127.0.0.1:`port` ("SSH-2.0-..."), or
// "" when nothing came within two seconds.
inline std::string ssh_greeting(int port) { return tcp_exchange(port, "", 2); }
