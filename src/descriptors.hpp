// SPDX-License-Identifier: MIT
// Descriptor helpers shared by fanout and showfile: a read and a write that
// survive signals and non-blocking descriptors, the guard that keeps named
// files off the standard descriptors, and the one way a failure is reported.
//
// Everything here is plain system calls on fixed buffers: no exceptions, no
// heap, nothing that would pull the C++ runtime into the programs.
#pragma once

#include <array>
#include <cerrno>
#include <csignal>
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

    // Control bytes (C0, DEL and C1), backslashes and bytes that are not
    // valid UTF-8 are shown escaped, byte by byte, so that a hostile file
    // name cannot drive the terminal or forge a second line. Printable
    // UTF-8 is shown as it is.
    [[gnu::cold]] void add_escaped(std::string_view name) {
        while (!name.empty()) {
            const std::size_t plain = plain_length(name);
            if (plain > 0) {
                add(name.substr(0, plain));
                name.remove_prefix(plain);
            } else {
                add_escape(static_cast<unsigned char>(name.front()));
                name.remove_prefix(1);
            }
        }
    }

    // Standard error failing too leaves nothing to tell; the exit status
    // still carries the failure. A reader of standard error that has gone
    // must not end the program either, or a message would cost the data:
    // SIGPIPE is held back around the write, and one that the write raised
    // is taken back before it is let go. Its disposition is never touched.
    void flush() {
        sigset_t broken_pipe;
        sigset_t previous;
        sigset_t pending;
        sigemptyset(&broken_pipe);
        sigaddset(&broken_pipe, SIGPIPE);
        sigprocmask(SIG_BLOCK, &broken_pipe, &previous);
        sigpending(&pending);
        const bool already_held = sigismember(&previous, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
        if (!write_all(STDERR_FILENO, std::as_bytes(std::span(text_).first(length_))) && errno == EPIPE &&
            !already_held) {
            const timespec no_wait{};
            sigtimedwait(&broken_pipe, nullptr, &no_wait);
        }
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        length_ = 0;
    }

private:
    // How many bytes at the start of text are shown as they are: one
    // printable ASCII character, or one UTF-8 sequence of a code point past
    // the C1 controls. 0 when the first byte is to be escaped.
    static std::size_t plain_length(std::string_view text) {
        const auto lead = static_cast<unsigned char>(text.front());
        if (lead < 0x80) return lead >= 0x20 && lead != 0x7f && lead != '\\' ? 1 : 0;

        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;  // anything below has a shorter form
        if ((lead & 0xe0U) == 0xc0U) {
            length = 2;
            code = lead & 0x1fU;
            smallest = 0x80;
        } else if ((lead & 0xf0U) == 0xe0U) {
            length = 3;
            code = lead & 0x0fU;
            smallest = 0x800;
        } else if ((lead & 0xf8U) == 0xf0U) {
            length = 4;
            code = lead & 0x07U;
            smallest = 0x10000;
        } else {
            return 0;
        }
        if (text.size() < length) return 0;
        for (const char c : text.substr(1, length - 1)) {
            const auto continuation = static_cast<unsigned char>(c);
            if ((continuation & 0xc0U) != 0x80U) return 0;
            code = (code << 6U) | (continuation & 0x3fU);
        }
        const bool valid = code >= smallest && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        return valid && code > 0x9f ? length : 0;
    }

    void add_escape(unsigned char byte) {
        if (byte == '\\') {
            add("\\\\");
        } else if (byte == '\n') {
            add("\\n");
        } else if (byte == '\t') {
            add("\\t");
        } else {
            constexpr std::string_view hex = "0123456789abcdef";
            add("\\x");
            put(hex[byte >> 4U]);
            put(hex[byte & 0xfU]);
        }
    }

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

inline constexpr std::array<std::string_view, 3> standard_names{standard_input, standard_output, "standard error"};

struct StandardDescriptors {
    bool output_closed = false;  // standard output was closed at start
};

// A standard descriptor that is closed at start would be handed to the first
// file the program opens, which would then receive its output twice or its
// messages. Each closed one is parked on a path-only descriptor of the root
// directory: it holds the number, every read or write of it fails with EBADF
// as on a closed descriptor, and reopening it by path (/dev/stdin and the
// like) fails too, since the root directory can be neither read nor written.
// Must run before anything else is opened. Empty, after a report, when a
// closed one could not be parked.
inline std::optional<StandardDescriptors> park_closed_standard_descriptors(std::string_view program) {
    StandardDescriptors standard;
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open by now, so open takes fd itself.
        const int parked = open("/", O_PATH);
        if (parked < 0) {
            report(program, standard_names.at(static_cast<std::size_t>(fd)), errno);
            return std::nullopt;
        }
        if (parked != fd) {
            close(parked);  // fd was open after all
            continue;
        }
        if (fd == STDOUT_FILENO) standard.output_closed = true;
    }
    return standard;
}

}  // namespace descriptors
