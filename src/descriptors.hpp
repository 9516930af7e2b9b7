// Descriptor helpers shared by fanout and showfile: a read and a write that
// survive signals and non-blocking descriptors, the guard that keeps named
// files off the standard descriptors, and the one way a failure is reported.
//
// Everything here is plain system calls on fixed buffers: no exceptions, no
// heap, nothing that would pull the C++ runtime into the programs.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace descriptors {

inline constexpr std::string_view standard_input = "standard input";
inline constexpr std::string_view standard_output = "standard output";

// Blocks until fd is ready for events. A non-blocking descriptor that says
// "not yet" is waited on here instead of being spun on or taken as an error.
// False, with errno set, only when poll itself fails.
inline bool wait_until_ready(int fd, short events) {
    pollfd watched{fd, events, 0};
    for (;;) {
        if (poll(&watched, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

inline bool is_transient(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One read of at most chunk.size() bytes: the count read, 0 at the end of the
// input, or -1 with errno set. An interrupted read is retried, and a
// non-blocking input with nothing in it yet is waited on.
inline ssize_t read_chunk(int fd, std::span<std::byte> chunk) {
    for (;;) {
        const ssize_t count = read(fd, chunk.data(), chunk.size());
        if (count >= 0) return count;
        if (errno == EINTR) continue;
        if (is_transient(errno) && wait_until_ready(fd, POLLIN)) continue;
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
        if (is_transient(errno) && wait_until_ready(fd, POLLOUT)) continue;
        return false;
    }
    return true;
}

// Collects one line for standard error in a fixed buffer, so that a message
// normally reaches the terminal in one write; only a name far longer than
// any path takes more than one. Like report, it is kept small rather than fast.
class MessageLine {
public:
    [[gnu::cold]] void add(std::string_view text) {
        for (const char c : text) put(c);
    }

    // Control bytes and backslashes are shown escaped, so that a hostile file
    // name cannot drive the terminal or forge a second line.
    [[gnu::cold]] void add_escaped(std::string_view name) {
        constexpr std::string_view hex = "0123456789abcdef";
        for (const char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\\') {
                add("\\\\");
            } else if (c == '\n') {
                add("\\n");
            } else if (c == '\t') {
                add("\\t");
            } else if (byte < 0x20 || byte == 0x7f) {
                add("\\x");
                put(hex[byte >> 4]);
                put(hex[byte & 0xf]);
            } else {
                put(c);
            }
        }
    }

    // Standard error failing too leaves nothing to tell; the exit status
    // still carries the failure.
    void flush() {
        write_all(STDERR_FILENO, std::as_bytes(std::span(text_).first(length_)));
        length_ = 0;
    }

private:
    void put(char c) {
        if (length_ == text_.size()) flush();
        text_[length_++] = c;
    }

    std::array<char, 4096> text_;
    std::size_t length_ = 0;
};

// The one place where a failure becomes a message: "PROGRAM: SUBJECT: REASON".
// The subject is a path as given, or "standard input" / "standard output".
// Kept out of line and compiled for size: failures are rare, and the
// programs' start-up cost grows with every page of code they map.
[[gnu::cold, gnu::noinline]] inline void report(std::string_view program, std::string_view subject,
                                                std::string_view reason) {
    const int saved_errno = errno;
    MessageLine line;
    line.add(program);
    line.add(": ");
    line.add_escaped(subject);
    line.add(": ");
    line.add(reason);
    line.add("\n");
    line.flush();
    errno = saved_errno;
}

// The same, with the system's own text for an error number as the reason.
[[gnu::cold, gnu::noinline]] inline void report(std::string_view program, std::string_view subject, int error) {
    report(program, subject, std::string_view(std::strerror(error)));
}

struct StandardDescriptors {
    bool output_closed = false;  // standard output was closed at start
};

// A standard descriptor that is closed at start would be handed to the first
// file the program opens, which would then receive its output twice or its
// messages. Each closed one is parked on /dev/null, opened the wrong way
// round so that it still fails as a closed descriptor does: a read of 0, or
// a write to 1 or 2, gives EBADF. Must run before anything else is opened.
// Empty, after a report, when a closed one could not be parked.
inline std::optional<StandardDescriptors> park_closed_standard_descriptors(std::string_view program) {
    constexpr std::array modes{O_WRONLY, O_RDONLY, O_RDONLY};
    StandardDescriptors standard;
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) standard.output_closed = true;
        // The lower descriptors are open by now, so open takes fd itself.
        if (open("/dev/null", modes[static_cast<std::size_t>(fd)]) != fd) {
            report(program, "/dev/null", errno);
            return std::nullopt;
        }
    }
    return standard;
}

}  // namespace descriptors
