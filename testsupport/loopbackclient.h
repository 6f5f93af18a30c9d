#pragma once

// A raw TCP client socket to a port on 127.0.0.1, for tests and benchmarks that write bytes
// as a misbehaving client would. Header-only and free of Qt, like lookupwire.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace loopbackclient {

enum class Mode {
    Blocking,    // returns once the connection is established
    NonBlocking, // returns once the kernel has started it (it completes into the backlog)
};

// The connected socket, or -1. A receive buffer > 0 is set before connecting, so that a
// small window keeps a large answer in the server.
inline int connectLoopback(int port, Mode mode = Mode::Blocking, int receiveBuffer = 0)
{
    const int flags = SOCK_STREAM | SOCK_CLOEXEC | (mode == Mode::NonBlocking ? SOCK_NONBLOCK : 0);
    const int fd = ::socket(AF_INET, flags, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        && !(mode == Mode::NonBlocking && errno == EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace loopbackclient
