// SPDX-License-Identifier: MIT
// The guard that keeps named files off the standard descriptors.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "message_line.hpp"

namespace io {

// A descriptor that leads nowhere, to hold a standard descriptor's number:
// a socket, or where a sandbox denies sockets, an epoll instance, which
// reaches nothing just as well. Its reopen by path is refused too, though
// an ordinary user is told "Permission denied" (its inode is root's) where
// root is told "No such device or address". -1, with errno set by the
// last kind tried, where neither can be made.
inline int make_parking_place() {
    const int socket_place = socket(AF_UNIX, SOCK_STREAM, 0);
    return socket_place >= 0 ? socket_place : epoll_create1(0);
}

// Which standard descriptors were closed at start.
struct StandardDescriptors {
    bool input_closed = false;
    bool output_closed = false;
};

// A standard descriptor that is closed at start would be handed to the first
// file the program opens, which would then receive its output twice or its
// messages. Each closed one is parked on a socket that is neither bound nor
// connected: it holds the number, nothing can reach it from outside, and
// it can be neither reopened by path (/dev/stdin fails with "No such device
// or address" for every user, the socket's own bits letting anyone try)
// nor walked through (/dev/stdin/etc/passwd is "Not a directory"), so no
// file can be reached through it. Where sockets are denied, the epoll
// instance that takes its place keeps all of that but the reason. Reading
// or writing it fails too, but the programs rely on what this returns
// instead: a parked descriptor is one to report as closed, never to use.
// Must run before anything else is opened. Empty, after a report, when a
// closed one could not be parked.
inline std::optional<StandardDescriptors> park_closed_standard_descriptors(std::string_view program) {
    constexpr std::array<std::string_view, 3> names{standard_input, standard_output, "standard error"};
    StandardDescriptors standard;
    for (int fd = 0; fd < 3; ++fd) {
        // Open for certain. A look that fails some other way than "closed"
        // says nothing, and the new descriptor below tells instead.
        if (fcntl(fd, F_GETFD) != -1) continue;
        // The lower descriptors are open by now, so the new one takes fd
        // itself exactly when fd is closed.
        const int parked = make_parking_place();
        if (parked < 0) {
            report(program, names.at(static_cast<std::size_t>(fd)), errno);
            return std::nullopt;
        }
        if (parked != fd) {
            close(parked);  // fd was open after all
            continue;
        }
        if (fd == STDIN_FILENO) standard.input_closed = true;
        if (fd == STDOUT_FILENO) standard.output_closed = true;
    }
    return standard;
}

// Sets an open standard descriptor aside as a closed one is, letting go of
// what it was open on: a FIFO that is the input, held open for writing by
// the very program that waits for its end, would never let it end. Failing
// that, it is closed.
inline void set_aside(int fd) {
    const int parked = make_parking_place();
    if (parked < 0 || dup2(parked, fd) != fd) close(fd);
    if (parked >= 0 && parked != fd) close(parked);
}

}  // namespace io
