// SPDX-License-Identifier: MIT
// The one way a failure is told: a line "PROGRAM: SUBJECT: REASON" on
// standard error, with the subject escaped so that a hostile name cannot
// drive the terminal or forge a line, and written so that a message that
// cannot be delivered costs nothing else.
#pragma once

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include <unistd.h>

#include "retrying_io.hpp"

namespace io {

inline constexpr std::string_view standard_input = "standard input";
inline constexpr std::string_view standard_output = "standard output";

// Code points that break the line or reorder it on terminals that honour
// them: the line and paragraph separators and the bidirectional controls.
constexpr bool rearranges_line(char32_t code) {
    return code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x2028 && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

// Whether a locale name, such as "en_US.UTF-8" or "C.utf8", says that text
// is UTF-8: its character set, between the dot and any "@modifier", read
// without case or dashes.
constexpr bool names_utf8(std::string_view locale) {
    const std::size_t dot = locale.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view charset = locale;
    charset.remove_prefix(dot + 1);
    const std::size_t modifier = charset.find('@');
    if (modifier != std::string_view::npos) charset.remove_suffix(charset.size() - modifier);
    constexpr std::string_view utf8 = "utf8";
    std::size_t matched = 0;
    for (const char c : charset) {
        if (c == '-') continue;
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (matched == utf8.size() || lower != utf8[matched]) return false;
        ++matched;
    }
    return matched == utf8.size();
}

// Whether the terminal that reads messages takes UTF-8, as the environment
// says it to the C library: LC_ALL, else LC_CTYPE, else LANG, the first one
// set and not empty. With none, it is the C locale, which is not. Asked only
// when there is a message to show.
inline bool terminal_takes_utf8() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return names_utf8(value);
    }
    return false;
}

// How many bytes at the start of text are shown as they are: one printable
// ASCII character, or, on a terminal that takes UTF-8, one well-formed UTF-8
// sequence of a code point that is neither a C1 control nor one that
// rearranges the line. 0 when the first byte is to be escaped. Elsewhere
// every byte from 0x80 up is escaped: an 8-bit terminal would take 0x9b of
// any sequence as the start of a control sequence.
constexpr std::size_t plain_length(std::string_view text, bool utf8) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7f && lead != '\\' ? 1 : 0;
    if (!utf8) return 0;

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
    return valid && code > 0x9f && !rearranges_line(code) ? length : 0;
}

// Hands name to `out`, a piece at a time, as a message shows it: control
// bytes (C0, DEL and C1), backslashes, code points that rearrange the line
// and bytes that are not valid UTF-8 escaped byte by byte (\\, \n, \t,
// \xHH); printable UTF-8 as it is where `utf8` says the terminal takes it,
// and escaped too where it does not.
template <typename Out>
constexpr void escape(std::string_view name, bool utf8, Out&& out) {
    constexpr std::string_view hex = "0123456789abcdef";
    while (!name.empty()) {
        const std::size_t plain = plain_length(name, utf8);
        if (plain > 0) {
            out(name.substr(0, plain));
            name.remove_prefix(plain);
            continue;
        }
        const auto byte = static_cast<unsigned char>(name.front());
        name.remove_prefix(1);
        if (byte == '\\') {
            out("\\\\");
        } else if (byte == '\n') {
            out("\\n");
        } else if (byte == '\t') {
            out("\\t");
        } else {
            const std::array<char, 4> escaped{'\\', 'x', hex[byte >> 4U], hex[byte & 0xfU]};
            out(std::string_view(escaped.data(), escaped.size()));
        }
    }
}

// Collects one line for standard error in a fixed buffer, so that a message
// reaches the terminal in one write and cannot interleave with another
// writer's line: the buffer holds a name of the longest path the system
// takes with every byte escaped. Only a name longer than any path takes
// more than one write. Like report, it is kept small rather than fast.
class MessageLine {
public:
    [[gnu::cold]] void add(std::string_view text) {
        for (const char c : text) put(c);
    }

    [[gnu::cold]] void add_escaped(std::string_view name) {
        escape(name, terminal_takes_utf8(), [this](std::string_view piece) { add(piece); });
    }

    // Standard error failing too leaves nothing to tell; the exit status
    // still carries the failure. Nor may the signal a failed write to it
    // raises end the program, or a message would cost the data: SIGPIPE (its
    // reader gone) and SIGXFSZ (a file at the size limit) are held back around
    // the write, and one that the write raised is taken back before they are
    // let go. Their dispositions are never touched.
    void flush() {
        sigset_t held;
        sigset_t previous;
        sigset_t pending;
        sigemptyset(&held);
        sigaddset(&held, SIGPIPE);
        sigaddset(&held, SIGXFSZ);
        sigprocmask(SIG_BLOCK, &held, &previous);
        sigpending(&pending);
        if (!write_all(STDERR_FILENO, std::as_bytes(std::span(text_).first(length_)))) {
            const int error = errno;
            if (error == EPIPE) take_back(SIGPIPE, previous, pending);
            if (error == EFBIG) take_back(SIGXFSZ, previous, pending);
        }
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        length_ = 0;
    }

private:
    // Takes back a signal the write raised, unless it was blocked or pending
    // before: then it is not ours to take.
    static void take_back(int signal, const sigset_t& previous, const sigset_t& pending) {
        if (sigismember(&previous, signal) == 1 || sigismember(&pending, signal) == 1) return;
        sigset_t raised;
        sigemptyset(&raised);
        sigaddset(&raised, signal);
        const timespec no_wait{};
        sigtimedwait(&raised, nullptr, &no_wait);
    }

    void put(char c) {
        if (length_ == text_.size()) flush();
        text_[length_++] = c;
    }

    // Four characters for each byte of the longest path, and the rest of the line.
    std::array<char, 4 * PATH_MAX + 256> text_;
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

}  // namespace io
