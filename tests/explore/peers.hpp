// SPDX-License-Identifier: MIT
// The peers that act on a program while a case runs, or watch it: a slow
// reader of a FIFO it names, a typist at a terminal it reads, a user who
// stops it and lets it go on, and a watcher of the files it closes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness/fail_system.hpp"
#include "harness/files.hpp"
#include "harness/terminal.hpp"

namespace test::explore {

// Reads the non-blocking read end `fifo` of a FIFO that the program names
// into `arrived`, until the program has ended and all it wrote is read:
// where no writer is there, the program has yet to open it (or to open it
// again, where a signal cut its open short). Where `first_stall` is set,
// the first time something waits there it waits that long first.
inline void read_until_the_end(int fifo, std::string& arrived, const std::atomic<bool>& program_ended,
                               std::chrono::milliseconds first_stall = 0ms) {
    std::array<char, 64 * KiB> chunk{};
    bool stalled = first_stall == 0ms;
    for (;;) {
        pollfd ready{fifo, POLLIN, 0};
        const bool waiting = poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) != 0;
        if (waiting && !std::exchange(stalled, true)) std::this_thread::sleep_for(first_stall);
        const bool ended = program_ended;
        const ssize_t count = read(fifo, chunk.data(), chunk.size());
        if (count > 0) {
            arrived.append(chunk.data(), static_cast<std::size_t>(count));
        } else if (ended) {
            return;  // drained after the program ended
        } else if (count == 0) {
            std::this_thread::sleep_for(5ms);  // no writer yet
        }
    }
}

// Writes the pipe that is the program's input without end, through its
// non-blocking write end, until the program has let go of the read end or
// the case is over: how much it wrote.
class EndlessWriter {
public:
    explicit EndlessWriter(Descriptor write_end) : pipe_(std::move(write_end)), thread_([this] { write_all(); }) {}
    EndlessWriter(const EndlessWriter&) = delete;
    EndlessWriter& operator=(const EndlessWriter&) = delete;
    ~EndlessWriter() { (void)finish(); }

    std::size_t finish() {
        over_ = true;
        if (thread_.joinable()) thread_.join();
        return written_;
    }

private:
    void write_all() {
        const std::string chunk(64 * KiB, 'y');
        while (!over_) {
            pollfd ready{pipe_.get(), POLLOUT, 0};
            if (poll(&ready, 1, 10) != 1) continue;
            if ((ready.revents & (POLLERR | POLLHUP)) != 0) return;  // the reader has gone
            const ssize_t count = write(pipe_.get(), chunk.data(), chunk.size());
            if (count > 0) written_ += static_cast<std::size_t>(count);
            if (count < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }

    Descriptor pipe_;
    std::atomic<bool> over_ = false;
    std::size_t written_ = 0;
    std::thread thread_;
};

// Reads a FIFO that the program names, slow for the first chunk it takes
// and fast after it, as a destination on a busy machine may be; until the
// program has ended and let go of it. Its buffer is a page, so that a
// program with more than a page to write meets the stall.
class SlowReader {
public:
    explicit SlowReader(const std::filesystem::path& fifo)
        : fifo_(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { read_all(); }) {
        (void)fcntl(fifo_.get(), F_SETPIPE_SZ, 4096);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;
    ~SlowReader() { finish(); }

    // What arrived, once the program has ended.
    const std::string& finish() {
        program_ended_ = true;
        if (thread_.joinable()) thread_.join();
        return arrived_;
    }

private:
    // The first chunk waits, and the program with it once the buffer is
    // full.
    void read_all() { read_until_the_end(fifo_.get(), arrived_, program_ended_, 300ms); }

    Descriptor fifo_;
    std::string arrived_;
    std::atomic<bool> program_ended_ = false;
    std::thread thread_;
};

// Whether a thread of the process at `process` (a directory of /proc)
// waits in the open of a FIFO for its other end, as the kernel shows where
// each thread waits.
inline bool waits_in_a_fifos_open(const std::filesystem::path& process) {
    std::error_code error;
    for (const auto& thread : std::filesystem::directory_iterator(process / "task", error)) {
        const Descriptor wchan(open((thread.path() / "wchan").c_str(), O_RDONLY | O_CLOEXEC));
        std::array<char, 64> where{};
        const ssize_t count = wchan.is_open() ? read(wchan.get(), where.data(), where.size() - 1) : -1;
        if (count > 0 && std::string_view(where.data(), static_cast<std::size_t>(count)) == "wait_for_partner") {
            return true;
        }
    }
    return false;
}

// The process group of the process at `process`, or 0 where it cannot be
// read: "pid (name) state ppid pgrp ...", the name holding anything but the
// last parenthesis.
inline pid_t group_of(const std::filesystem::path& process) {
    const Descriptor stat(open((process / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 512> line{};
    const ssize_t count = stat.is_open() ? read(stat.get(), line.data(), line.size() - 1) : -1;
    if (count <= 0) return 0;
    const std::string_view fields(line.data(), static_cast<std::size_t>(count));
    const std::size_t after_name = fields.rfind(')');
    if (after_name == std::string_view::npos) return 0;
    std::string_view rest = fields.substr(after_name + 1);
    for (int field = 0; field < 2; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
    }
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    pid_t group = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), group);
    return parsed == std::errc{} ? group : 0;
}

// Whether a process of the group `group` waits in the open of a FIFO. The
// group's leader is looked at first: wrappers (unshare, a shell, memcheck,
// qemu) become the program they start.
inline bool waits_in_a_fifos_open(pid_t group) {
    const std::filesystem::path proc = "/proc";
    if (waits_in_a_fifos_open(proc / std::to_string(group))) return true;
    std::error_code error;
    return std::ranges::any_of(std::filesystem::directory_iterator(proc, error), [group](const auto& process) {
        const std::string name = process.path().filename();
        const bool a_process = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
        return a_process && group_of(process.path()) == group && waits_in_a_fifos_open(process.path());
    });
}

// Changes the world while a program waits in the open of a FIFO it names,
// and only then opens that FIFO for reading, through a descriptor of the
// FIFO taken before the change, so that the program goes on in the world
// changed; then reads all that comes, until the program has ended. Where
// the program never waits there, nothing is changed.
class Changer {
public:
    Changer(pid_t group, const std::filesystem::path& fifo, std::function<void()> change)
        : group_(group),
          fifo_(open(fifo.c_str(), O_PATH | O_CLOEXEC)),
          change_(std::move(change)),
          thread_([this] { change_then_read(); }) {}
    Changer(const Changer&) = delete;
    Changer& operator=(const Changer&) = delete;
    ~Changer() { finish(); }

    // What arrived, once the program has ended.
    const std::string& finish() {
        program_ended_ = true;
        if (thread_.joinable()) thread_.join();
        return arrived_;
    }

    // Whether the program waited, and the world was changed; and why the
    // change could not be made, where it could not.
    bool changed() const { return changed_; }
    const std::string& why_not_changed() const { return failed_; }

private:
    void change_then_read() {
        while (!waits_in_a_fifos_open(group_)) {
            if (program_ended_) return;
            std::this_thread::sleep_for(1ms);
        }
        // A change that cannot be made is told once the program has ended;
        // the reader comes all the same, so that the program goes on.
        try {
            change_();
        } catch (const std::exception& error) {
            failed_ = error.what();
        }
        changed_ = true;
        const Descriptor reader(
            open(("/proc/self/fd/" + std::to_string(fifo_.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        read_until_the_end(reader.get(), arrived_, program_ended_);
    }

    pid_t group_;
    Descriptor fifo_;
    std::function<void()> change_;
    std::string failed_;
    std::string arrived_;
    std::atomic<bool> program_ended_ = false;
    std::atomic<bool> changed_ = false;
    std::thread thread_;
};

// Types text at a terminal taking lines, as fast as the program reads it,
// and then ^D (twice after a line left open: once to end that line, once
// for the end); and reads what the program writes to that terminal, as its
// user would see it, until the program has ended.
class Typist {
public:
    Typist(const Terminal& keyboard, const std::string& text)
        : keys_(text + (text.empty() || text.ends_with('\n') ? "\x04" : "\x04\x04")),
          thread_([this, fd = keyboard.other_end()] { type(fd); }) {}
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;
    ~Typist() {
        program_ended_ = true;
        thread_.join();
    }

private:
    void type(int fd) {
        set_nonblocking(fd);
        std::array<char, 4096> shown{};
        for (std::size_t typed = 0; !program_ended_;) {
            const bool more_to_type = typed < keys_.size();
            pollfd ready{fd, static_cast<short>(POLLIN | (more_to_type ? POLLOUT : 0)), 0};
            if (poll(&ready, 1, 20) != 1) continue;
            if ((ready.revents & POLLIN) != 0) (void)read(fd, shown.data(), shown.size());
            if (!more_to_type || (ready.revents & POLLOUT) == 0) continue;
            const ssize_t count = write(fd, keys_.data() + typed, keys_.size() - typed);
            if (count > 0) typed += static_cast<std::size_t>(count);
        }
    }

    std::string keys_;
    std::atomic<bool> program_ended_ = false;
    std::thread thread_;
};

// Stops the program with SIGSTOP and continues it with SIGCONT, as a
// user's ^Z and fg would, again and again from its start until it has
// ended or ten rounds have passed; through a descriptor of that very
// process, which no other can take the place of. The system calls
// themselves: this C library declares no C++ wrappers.
class Pauser {
public:
    explicit Pauser(pid_t pid) : process_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
        if (!process_.is_open()) fail_system("pidfd_open");
        thread_ = std::thread([this] {
            for (int round = 0; round < 10; ++round) {
                if (syscall(SYS_pidfd_send_signal, process_.get(), SIGSTOP, nullptr, 0) != 0) return;
                std::this_thread::sleep_for(20ms);
                (void)syscall(SYS_pidfd_send_signal, process_.get(), SIGCONT, nullptr, 0);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    Pauser(const Pauser&) = delete;
    Pauser& operator=(const Pauser&) = delete;
    ~Pauser() { thread_.join(); }

private:
    Descriptor process_;
    std::thread thread_;
};

// Watches directories for the files in them written to and closed after
// writing (inotify's IN_MODIFY and IN_CLOSE_WRITE, as incron, systemd path
// units and build watchers use), from before the program starts until it
// has ended, reading as the events come so that none is lost. The kernel
// folds an event into the one before it where the two are alike and that
// one is still unread, so two closes of a file in a row may show as one:
// what tells is whether a file was written after it was first closed.
class CloseWatcher {
public:
    struct Seen {
        bool closed = false;                // after writing, at least once
        bool written_after_closed = false;  // and then written again
    };

    explicit CloseWatcher(const std::set<std::filesystem::path>& directories)
        : watcher_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::filesystem::path& directory : directories) {
            const int watch = inotify_add_watch(watcher_.get(), directory.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
            if (watch < 0) return;
            watched_[watch] = directory;
        }
        complete_ = watcher_.is_open();
        if (complete_) thread_ = std::thread([this] { watch(); });
    }
    CloseWatcher(const CloseWatcher&) = delete;
    CloseWatcher& operator=(const CloseWatcher&) = delete;
    ~CloseWatcher() { finish(); }

    // What was seen of each file, once the program has ended; nullopt
    // where the watch could not see it all.
    std::optional<std::map<std::filesystem::path, Seen>> finish() {
        program_ended_ = true;
        if (thread_.joinable()) thread_.join();
        if (!complete_) return std::nullopt;
        return seen_;
    }

private:
    void watch() {
        std::array<char, 64 * KiB> events{};
        for (;;) {
            const bool ended = program_ended_;
            pollfd ready{watcher_.get(), POLLIN, 0};
            (void)poll(&ready, 1, ended ? 0 : 10);
            const ssize_t length = read(watcher_.get(), events.data(), events.size());
            if (length > 0) {
                take(events.data(), static_cast<std::size_t>(length));
            } else if (ended) {
                return;  // drained after the program ended
            }
        }
    }

    // Notes what a read of `length` bytes of events says of each file.
    void take(const char* events, std::size_t length) {
        for (std::size_t at = 0; at < length;) {
            inotify_event event{};
            std::memcpy(&event, events + at, sizeof event);
            if ((event.mask & IN_Q_OVERFLOW) != 0) complete_ = false;
            if (event.len > 0 && watched_.contains(event.wd)) {
                Seen& file = seen_[watched_.at(event.wd) / (events + at + sizeof event)];
                if ((event.mask & IN_MODIFY) != 0 && file.closed) file.written_after_closed = true;
                if ((event.mask & IN_CLOSE_WRITE) != 0) file.closed = true;
            }
            at += sizeof event + event.len;
        }
    }

    Descriptor watcher_;
    std::map<int, std::filesystem::path> watched_;
    std::map<std::filesystem::path, Seen> seen_;
    bool complete_ = false;
    std::atomic<bool> program_ended_ = false;
    std::thread thread_;
};

}  // namespace test::explore
