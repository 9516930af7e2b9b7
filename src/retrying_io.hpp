// SPDX-License-Identifier: MIT
// A read and a write that survive signals, short writes and non-blocking
// descriptors, so that no byte is lost to them.
//
// Plain system calls on the caller's buffers: no exceptions, no heap,
// nothing that would pull the C++ runtime into the programs.
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace io {

inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Only a descriptor that really is non-blocking is worth waiting on when it
// says "would block": on a blocking one poll answers "ready" at once, and the
// retry would spin for as long as the file keeps saying it. A descriptor
// whose flags cannot be read is taken as blocking. errno is left as it was.
inline bool is_nonblocking(int fd) {
    const int error = errno;
    const int flags = fcntl(fd, F_GETFL);
    errno = error;
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// Waits until a non-blocking descriptor that said "would block" is ready
// for events. False, with errno as the call that said so left it, when it
// is not worth waiting on or poll itself fails. A failed poll is told with
// the would-block reason, not poll's own: poll fails for want of memory or
// a bad argument, which says nothing of the file, while the message names
// the file and what its read or write met.
inline bool wait_until_ready(int fd, short events) {
    if (!is_nonblocking(fd)) return false;
    const int error = errno;
    pollfd watched{fd, events, 0};
    for (;;) {
        if (poll(&watched, 1, -1) >= 0) return true;
        if (errno != EINTR) break;
    }
    errno = error;
    return false;
}

// One read of at most chunk.size() bytes: the count read, 0 at the end of the
// input, or -1 with errno set. An interrupted read is retried, and a
// non-blocking input with nothing in it yet is waited on.
inline ssize_t read_chunk(int fd, std::span<std::byte> chunk) {
    for (;;) {
        const ssize_t count = read(fd, chunk.data(), chunk.size());
        if (count >= 0) return count;
        if (errno == EINTR) continue;
        if (would_block(errno) && wait_until_ready(fd, POLLIN)) continue;
        return -1;
    }
}

// Writes every byte, or returns false with errno set. One write when the
// descriptor takes the whole chunk; more only to finish a short write, to
// retry an interrupted one, or after waiting on a full non-blocking one.
inline bool write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (written == 0) {
            // Nothing taken and no error given: retrying could spin forever.
            errno = EIO;
            return false;
        }
        if (errno == EINTR) continue;
        if (would_block(errno) && wait_until_ready(fd, POLLOUT)) continue;
        return false;
    }
    return true;
}

}  // namespace io
