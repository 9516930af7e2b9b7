// SPDX-License-Identifier: MIT
// Creating or emptying a named file without ever letting an open empty
// something that was not judged first: the input, which a name may lead to,
// or come to lead to a moment later.
//
// A name that does not exist yet is created by an open that fails where it
// exists: the file it makes is new, so it cannot be the input, and it is
// written through that very open, as a plain open with O_TRUNC would.
//
// A name that exists is looked at, at its turn, without opening anything
// for writing: the whole name is opened with O_PATH, so that the kernel
// judges it as it would judge the open of the name at that moment. Where
// that finds a regular file that the kernel's guard of sticky directories
// cannot keep from this process (its own file, or one in a directory that
// is not sticky), the caller judges the file, and only then is that very
// file opened again through its entry in /proc/self/fd, with O_TRUNC: an
// open of it with O_TRUNC means all that an open of the name with O_TRUNC
// means: the file's times are marked even when it is empty already, a
// kernel control file (tracefs, /proc, /sys) is cleared by its own open, a
// FUSE or network file system is asked to empty the file whatever size it
// has cached, and an overlay copies a file of its lower layer up without
// its data.
//
// Elsewhere the name is opened for writing as it is, without O_TRUNC, and a
// regular file is cut to length 0 once it is judged: where the guard could
// apply (another's file in a sticky directory: only an open of the name
// that may create the file calls on it, and the kernel alone judges it),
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
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "input_is_output.hpp"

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

// Looks at what a name leads to at its turn, each name on its own: the
// whole name is opened with O_PATH, so that the kernel judges all of it as
// the open of the name would (its length, the search permission of every
// directory on its way, the links and mounts it passes through), and it is
// opened without following a last component that is a symbolic link.
// Nothing is learned for one name and used for another.
//
// A regular file is reopenable unless the kernel's guard of sticky
// directories could stand between this process and it: never for a file
// of the process's own, since the guard lets anyone open its own files.
// For any other file, the directory its entry is in is looked at, and the
// entry in it again, which must be the very file found; where that
// directory is sticky, or anything cannot be told, the name is to be
// opened as it is, for the kernel to judge. A symbolic link, and whatever
// is not a regular file, is to be opened as it is too.
class EntryLooker {
public:
    Entry look_at(const char* name) {
        Entry entry;
        entry.fd = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry.fd < 0) return {};
        if (fstat(entry.fd, &entry.status) != 0) {
            close(entry.fd);
            return {};
        }
        if (S_ISREG(entry.status.st_mode) && (owns(entry.status) || in_a_plain_directory(name, entry.status))) {
            entry.kind = Entry::Kind::reopenable;
            return entry;
        }
        close(entry.fd);
        return {Entry::Kind::as_it_is};
    }

private:
    // Whether the file is this process's own, as the guard compares owners.
    // Where the process's own id has no name in its user namespace, it
    // shows as the overflow id, as does every file whose owner has none:
    // that id is never taken for the process's own.
    bool owns(const struct stat& file) {
        if (!overflow_id_) overflow_id_ = overflow_id();
        return file.st_uid == user_ && user_ != *overflow_id_;
    }

    // The id that stands for any id without a name in the user namespace,
    // or the process's own where it cannot be read, which then owns nothing.
    uid_t overflow_id() const {
        const int fd = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return user_;
        std::array<char, 16> digits{};
        struct statfs system {};
        const ssize_t count = fstatfs(fd, &system) == 0 && system.f_type == PROC_SUPER_MAGIC
                                  ? read(fd, digits.data(), digits.size() - 1)
                                  : -1;
        close(fd);
        uid_t id = 0;
        if (count <= 0 || std::from_chars(digits.data(), digits.data() + count, id).ec != std::errc{}) return user_;
        return id;
    }

    // Whether the regular file `file`, found at `name`, is in a directory
    // that is not sticky: its entry there, looked up again in that very
    // directory, must be the same file. False wherever anything cannot be
    // told.
    bool in_a_plain_directory(const char* name, const struct stat& file) {
        const char* slash = std::strrchr(name, '/');
        int directory = AT_FDCWD;
        if (slash != nullptr) {
            // The root keeps its slash.
            const auto length = static_cast<std::size_t>(slash - name) + (slash == name ? 1 : 0);
            std::memcpy(path_.data(), name, length);
            path_[length] = '\0';
            directory = open(path_.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (directory < 0) return false;
        }
        struct stat status {};
        struct stat again {};
        const bool plain = fstatat(directory, "", &status, AT_EMPTY_PATH) == 0 && (status.st_mode & S_ISVTX) == 0 &&
                           fstatat(directory, slash == nullptr ? name : slash + 1, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                           same_object(again, file);
        if (directory != AT_FDCWD) close(directory);
        return plain;
    }

    const uid_t user_ = geteuid();
    std::optional<uid_t> overflow_id_;
    // A directory part, shorter than the whole name the kernel took.
    std::array<char, PATH_MAX> path_{};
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
