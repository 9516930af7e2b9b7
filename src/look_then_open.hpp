// SPDX-License-Identifier: MIT
// Creating or emptying a named file without ever letting an open empty
// something that was not judged first: the input, which a name may lead to,
// or come to lead to a moment later.
//
// A name that does not exist yet is created by an open that fails where it
// exists: the file it makes is new, so it cannot be the input, and it is
// written through that very open, as a plain open with O_TRUNC would.
//
// A name that exists is looked at without opening anything for writing:
// the directory that all but its last component names, then the entry its
// last component names there. Where that entry is a regular file and the
// directory is not sticky, the caller judges the file, and only then is
// that very file opened again through its entry in /proc/self/fd, with
// O_TRUNC: an open of it with O_TRUNC means all that an open of the name
// with O_TRUNC means: the file's times are marked even when it is empty
// already, a kernel control file (tracefs, /proc, /sys) is cleared by its
// own open, a FUSE or network file system is asked to empty the file
// whatever size it has cached, and an overlay copies a file of its lower
// layer up without its data.
//
// Elsewhere the name is opened for writing as it is, without O_TRUNC, and a
// regular file is cut to length 0 once it is judged: where the kernel's
// guard of sticky directories could apply (which only an open of the name
// that may create the file calls on, and which the kernel alone judges),
// where the name is a symbolic link or leads to no regular file, where a
// look fails, where /proc is not there, and where the descriptor limit
// leaves no room for the reopening. Cutting the length marks the times and
// reaches the file system, but clears no control file, and an overlay
// copies the file up whole first.
#pragma once

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace io {

// Creates `name` when nothing is there yet: 0766 less the umask, and
// writable through the descriptor whatever mode that gives. EEXIST where
// something is there already, a dangling symbolic link included.
inline int create_new(const char* name) { return open(name, O_WRONLY | O_CREAT | O_EXCL, 0766); }

// Opens `name` for writing as an open with O_TRUNC would open it, but
// without O_TRUNC, which only a regular file heeds: a FIFO waits for a
// reader, a device acts, the kernel's guards judge, a new file is created
// through a dangling symbolic link, and a name that cannot be opened fails
// with that open's own error.
inline int open_as_it_is(const char* name) { return open(name, O_WRONLY | O_CREAT, 0766); }

// Closes fd and keeps errno as it was.
inline void close_keeping_errno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

// What a look at an existing name found, with nothing opened for writing.
struct Entry {
    enum class Kind {
        unknown,     // nothing is there, or the look failed: try to create it
        as_it_is,    // something is there that only an open of the name may write
        reopenable,  // a regular file that may be opened again through /proc
    };
    Kind kind = Kind::unknown;
    int fd = -1;            // an O_PATH descriptor of the entry itself, for reopenable
    struct stat status {};  // its status, for reopenable
};

// Looks at the entry that the last component of a name names in the
// directory that the rest of it names (the current one where it has no
// slash), each on a descriptor of its own: reopenable where the entry is a
// regular file and the directory is not sticky, so that the kernel's guard
// of sticky directories cannot apply to an open of the name. A symbolic
// link, whose target's directory cannot be told, is to be opened as it is;
// a last component of "." or "..", or a name ending in a slash, is not
// looked at, and left to the opens of the name.
//
// Each directory is looked at once for a run of names that share it, and
// the entries are taken from that very directory: the current one, which
// the programs never change, or the last one a name led to, held until a
// name leads elsewhere. Whether it is sticky is seen once too: only its
// owner may change that, and the guard never stands between anyone and its
// owner's files.
class EntryLooker {
public:
    EntryLooker() = default;
    EntryLooker(const EntryLooker&) = delete;
    EntryLooker& operator=(const EntryLooker&) = delete;
    ~EntryLooker() { let_go(); }

    Entry look_at(const char* name) {
        const char* slash = std::strrchr(name, '/');
        const char* last = slash == nullptr ? name : slash + 1;
        if (*last == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) return {};
        const Directory* directory = slash == nullptr ? current() : held(name, slash);
        if (directory == nullptr) return {};
        Entry entry;
        entry.fd = openat(directory->fd, last, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry.fd < 0) return {};
        if (fstat(entry.fd, &entry.status) != 0) {
            close(entry.fd);
            return {};
        }
        if (S_ISREG(entry.status.st_mode) && !directory->sticky) {
            entry.kind = Entry::Kind::reopenable;
            return entry;
        }
        close(entry.fd);
        return {Entry::Kind::as_it_is};
    }

    void let_go() {
        if (held_.fd >= 0) close(held_.fd);
        held_.fd = -1;
    }

private:
    struct Directory {
        int fd = -1;
        bool sticky = true;  // or not looked at, which counts the same
    };

    // The current directory, or nullptr where it cannot be looked at.
    const Directory* current() {
        if (!current_looked_at_) {
            current_looked_at_ = true;
            struct stat status {};
            if (fstatat(AT_FDCWD, ".", &status, 0) == 0) current_.sticky = (status.st_mode & S_ISVTX) != 0;
        }
        return &current_;
    }

    // The directory that `name` names up to `slash`, or nullptr where it
    // cannot be opened and looked at.
    const Directory* held(const char* name, const char* slash) {
        // The root keeps its slash; any other directory may keep one too.
        const auto length = static_cast<std::size_t>(slash - name) + (slash == name ? 1 : 0);
        if (length >= held_path_.size()) return nullptr;
        if (held_.fd >= 0 && std::strncmp(held_path_.data(), name, length) == 0 && held_path_[length] == '\0') {
            return &held_;
        }
        let_go();
        std::memcpy(held_path_.data(), name, length);
        held_path_[length] = '\0';
        const int fd = open(held_path_.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat status {};
        if (fd < 0 || fstat(fd, &status) != 0) {
            if (fd >= 0) close(fd);
            return nullptr;
        }
        held_ = {fd, (status.st_mode & S_ISVTX) != 0};
        return &held_;
    }

    Directory current_{AT_FDCWD};
    bool current_looked_at_ = false;
    Directory held_;
    std::array<char, PATH_MAX> held_path_{};
};

// /proc/self/fd, where this process's open descriptors are opened again:
// looked at once, to see that it is the kernel's own, and held while the
// files are opened. Let go of where it is not there, or where its
// descriptor is wanted for a file instead, and then not asked for again.
class Reopener {
public:
    Reopener() = default;
    Reopener(const Reopener&) = delete;
    Reopener& operator=(const Reopener&) = delete;
    ~Reopener() { let_go(); }

    // Whether files can be opened again: false where /proc is not mounted,
    // or something else is mounted there, or no descriptor is left for it.
    bool usable() {
        if (state_ == State::untried) {
            state_ = State::gone;
            const int fd = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return false;
            struct statfs system {};
            if (fstatfs(fd, &system) != 0 || system.f_type != PROC_SUPER_MAGIC) {
                close(fd);
                return false;
            }
            directory_ = fd;
            state_ = State::held;
        }
        return state_ == State::held;
    }

    // The regular file that the O_PATH descriptor `found` leads to, opened
    // again for writing and emptied, with `found` let go of. -1, with errno
    // set, where it cannot be opened or emptied.
    int open_emptied(int found) const {
        // A descriptor's decimal digits and the terminating zero.
        std::array<char, std::numeric_limits<int>::digits10 + 2> entry{};
        std::to_chars(entry.data(), entry.data() + entry.size() - 1, found);
        const int opened = openat(directory_, entry.data(), O_WRONLY | O_TRUNC);
        close_keeping_errno(found);
        return opened;
    }

    bool holds() const { return state_ == State::held; }

    void let_go() {
        if (state_ == State::held) close(directory_);
        directory_ = -1;
        state_ = State::gone;
    }

private:
    enum class State { untried, held, gone };
    State state_ = State::untried;
    int directory_ = -1;
};

}  // namespace io
