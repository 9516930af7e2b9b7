// SPDX-License-Identifier: MIT
// Creating or emptying a named file without ever letting an open empty
// something that was not judged first: the input, which a name may lead to,
// or come to lead to a moment later.
//
// A name that does not exist yet is created by an open that fails where it
// exists: the file it makes is new, so it cannot be the input, and it is
// written through that very open, as a plain open with O_TRUNC would.
//
// A name that exists is looked up without opening anything, what it leads
// to is judged, and only then is that very file opened again through its
// entry in /proc/self/fd, with O_TRUNC: an open of it with O_TRUNC means
// all that an open of the name with O_TRUNC means: the file's times are
// marked even when it is empty already, a kernel control file (tracefs,
// /proc, /sys) is cleared by its own open, a FUSE or network file system is
// asked to empty the file whatever size it has cached, and an overlay
// copies a file of its lower layer up without its data.
//
// Elsewhere the name is opened for writing as it is, without O_TRUNC, and a
// regular file is cut to length 0 once it is judged: where the kernel's
// guard of sticky directories could apply (which only an open of the name
// that may create the file calls on, and which the kernel alone judges),
// where the name does not lead to an existing file, where /proc is not
// there, and where the descriptor limit leaves no room for the reopening.
// Cutting the length marks the times and reaches the file system, but
// clears no control file, and an overlay copies the file up whole first.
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

// Closes fd and keeps errno as it was.
inline void close_keeping_errno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

// Where this process's open descriptors can be opened again: /proc/self/fd,
// once it is known to be the kernel's own. -1 where /proc is not mounted, or
// something else is mounted there, or no descriptor is left for it.
inline int open_reopening_directory() {
    const int fd = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct statfs system {};
    if (fstatfs(fd, &system) == 0 && system.f_type == PROC_SUPER_MAGIC) return fd;
    close_keeping_errno(fd);
    return -1;
}

// Whether a file can be opened again through /proc/self/fd while the
// descriptor that leads to it is held: the directory and the file opened
// again each need a descriptor of their own. Nothing else opens one in
// between, the programs being single-threaded.
inline bool can_reopen() {
    const int directory = open_reopening_directory();
    if (directory < 0) return false;
    const int spare = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (spare >= 0) close(spare);
    close(directory);
    return spare >= 0;
}

// Whether the kernel's guard of sticky directories cannot apply to an open
// of `name`, which leads to the file `found`: that file is the entry its
// last component names in the directory the rest of it names, and that
// directory is not sticky. False wherever that cannot be told, as where the
// last component is a symbolic link to a file elsewhere.
inline bool outside_sticky_directory(const char* name, const struct stat& found) {
    const char* slash = std::strrchr(name, '/');
    const char* last = slash == nullptr ? name : slash + 1;
    std::array<char, PATH_MAX> directory{'.'};
    if (slash != nullptr) {
        // The root keeps its slash; any other directory may keep one too.
        const auto length = static_cast<std::size_t>(slash - name) + (slash == name ? 1 : 0);
        if (length >= directory.size()) return false;
        std::memcpy(directory.data(), name, length);
        directory[length] = '\0';
    }
    const int fd = open(directory.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat parent {};
    struct stat entry {};
    const bool outside = fstat(fd, &parent) == 0 && (parent.st_mode & S_ISVTX) == 0 &&
                         fstatat(fd, last, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == found.st_dev &&
                         entry.st_ino == found.st_ino;
    close(fd);
    return outside;
}

// The first step, for a name that exists: a descriptor of what `name` leads
// to, with nothing emptied, for the caller to look at before open_emptied.
// For a regular file that can be opened again through /proc and that no
// guard of a sticky directory could keep from being written, it is an
// O_PATH descriptor, which opens nothing: no file of an overlay's lower
// layer is copied up, no FUSE server asked to open, no watcher told of a
// close. Anything else is opened for writing by name, as an open with
// O_TRUNC would open it but without O_TRUNC, which only a regular file
// heeds: a FIFO waits for a reader, a device acts, the kernel's guards
// judge, a new file is created through a dangling symbolic link, and a name
// that cannot be opened fails with that open's own error.
inline int look_up(const char* name) {
    const int found = open(name, O_PATH);
    if (found >= 0) {
        struct stat status {};
        if (fstat(found, &status) == 0 && S_ISREG(status.st_mode) && outside_sticky_directory(name, status) &&
            can_reopen()) {
            return found;
        }
        close(found);
    }
    return open(name, O_WRONLY | O_CREAT, 0766);
}

// The second step: the descriptor to write, with the file that `looked_up`
// leads to emptied where it is a regular file. An O_PATH descriptor is
// opened again with O_TRUNC and let go of; one opened by name is kept, and
// cut to length 0. -1, with errno set and `looked_up` let go of, when it
// cannot be opened or emptied.
inline int open_emptied(int looked_up) {
    const int flags = fcntl(looked_up, F_GETFL);
    if (flags != -1 && (flags & O_PATH) != 0) {
        const int directory = open_reopening_directory();
        // A descriptor's decimal digits and the terminating zero.
        std::array<char, std::numeric_limits<int>::digits10 + 2> entry{};
        std::to_chars(entry.data(), entry.data() + entry.size() - 1, looked_up);
        const int opened = directory < 0 ? -1 : openat(directory, entry.data(), O_WRONLY | O_TRUNC);
        if (directory >= 0) close_keeping_errno(directory);
        close_keeping_errno(looked_up);
        return opened;
    }
    struct stat status {};
    if (flags == -1 || fstat(looked_up, &status) != 0 || (S_ISREG(status.st_mode) && ftruncate(looked_up, 0) != 0)) {
        close_keeping_errno(looked_up);
        return -1;
    }
    return looked_up;
}

}  // namespace io
