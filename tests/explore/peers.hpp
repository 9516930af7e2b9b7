// SPDX-License-Identifier: MIT
// The peers that act on a program while a case runs, or watch it: a slow
// reader of a FIFO it names, a typist at a terminal it reads, a user who
// stops it and lets it go on, and a watcher of the files it closes.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "process.hpp"

namespace test::explore {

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
    void read_all() {
        std::array<char, 4096> chunk{};
        bool stalled = false;
        for (;;) {
            pollfd ready{fifo_.get(), POLLIN, 0};
            const bool waiting = poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) != 0;
            // The first chunk waits, and the program with it once the
            // buffer is full.
            if (waiting && !std::exchange(stalled, true)) std::this_thread::sleep_for(300ms);
            const bool ended = program_ended_;
            const ssize_t count = read(fifo_.get(), chunk.data(), chunk.size());
            if (count > 0) {
                arrived_.append(chunk.data(), static_cast<std::size_t>(count));
            } else if (ended) {
                return;  // drained after the program let go
            } else if (count == 0) {
                std::this_thread::sleep_for(5ms);  // not yet opened by the program
            }
        }
    }

    Descriptor fifo_;
    std::string arrived_;
    std::atomic<bool> program_ended_ = false;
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
        fcntl(fd, F_SETFL, O_NONBLOCK);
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
        if (!process_.is_open()) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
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
