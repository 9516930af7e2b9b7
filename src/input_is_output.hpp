// SPDX-License-Identifier: MIT
// The input-is-output rule: an output must never feed the input being
// copied. Written into a pipe or FIFO that is the input, the copy reads back
// its own output forever; appended to the regular file it reads, or written
// ahead of the reading position, it does the same until the disk is full;
// through the very file position it reads from, each write overwrites what
// comes next; and emptied before the copy starts, the input is lost.
//
// Every look this takes can fail (a network or FUSE file system may say EIO
// to a stat while open still works). A look that fails never counts as "not
// the same file": the output, or the whole copy, is refused instead.
#pragma once

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace io {

// What became of asking whether an output would feed the input.
struct Overlap {
    enum class Kind {
        apart,           // writing it cannot reach what is still to be read
        feeds,           // it would feed the input
        output_unknown,  // the output could not be looked at: errno in `error`
        input_unknown,   // the input could not be looked at: errno in `error`
    };
    Kind kind = Kind::apart;
    int error = 0;
};

// Only a pipe or FIFO, or a regular file with bytes in it, can be fed: what
// is written there can be read back, or can land on bytes not read yet.
inline bool can_be_fed(const struct stat& file) {
    return S_ISFIFO(file.st_mode) || (S_ISREG(file.st_mode) && file.st_size > 0);
}

inline bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The input as the rule sees it, looked at once and asked about each output.
// Nothing more is looked at when the input is known to be something that
// cannot be fed (a terminal, a socket, an empty file), the common case.
class Input {
public:
    explicit Input(int fd) : fd_(fd) {
        if (fstat(fd, &status_) != 0) error_ = errno;
    }

    // The file at path, were it opened for writing: it would be emptied, and
    // a pipe or FIFO would be written into. A path that does not exist cannot
    // be the input: it is apart.
    Overlap with_path(const char* path) const {
        if (cannot_be_fed()) return {};
        struct stat output {};
        if (stat(path, &output) != 0) return errno == ENOENT ? Overlap{} : unknown_output();
        if (const auto settled = by_identity(output)) return *settled;
        return {Overlap::Kind::feeds};
    }

    // The open descriptor output, written where its file position or
    // O_APPEND puts each write.
    Overlap with_descriptor(int output) const {
        if (cannot_be_fed()) return {};
        struct stat status {};
        if (fstat(output, &status) != 0) return unknown_output();
        if (const auto settled = by_identity(status)) return *settled;
        return where_writes_land(output);
    }

private:
    bool cannot_be_fed() const { return error_ == 0 && !can_be_fed(status_); }

    static Overlap unknown_output() { return {Overlap::Kind::output_unknown, errno}; }
    static Overlap unknown_input(int error) { return {Overlap::Kind::input_unknown, error}; }

    // What the output is decides, except for the very regular file the input
    // reads, where it is where the writes land that decides: empty then.
    std::optional<Overlap> by_identity(const struct stat& output) const {
        if (!can_be_fed(output)) return Overlap{};
        if (error_ != 0) return unknown_input(error_);
        if (!same_file(status_, output)) return Overlap{};
        if (S_ISFIFO(output.st_mode)) return Overlap{Overlap::Kind::feeds};
        return std::nullopt;
    }

    // Both read and write the same regular file. Writes behind the reading
    // position, or on the very bytes just read, land on what has been read
    // already; anything else reaches what is still to come.
    Overlap where_writes_land(int output) const {
        const int flags = fcntl(output, F_GETFL);
        if (flags == -1) return unknown_output();
        if ((flags & O_APPEND) != 0) return {Overlap::Kind::feeds};
        const off_t reading = lseek(fd_, 0, SEEK_CUR);
        if (reading < 0) return unknown_input(errno);
        const off_t writing = lseek(output, 0, SEEK_CUR);
        if (writing < 0) return unknown_output();
        if (writing != reading) return writing > reading ? Overlap{Overlap::Kind::feeds} : Overlap{};
        return shares_position(output, reading);
    }

    // At the same position, both may be one open file description, whose one
    // position every write would move past the bytes still to be read. Moving
    // the output by a byte tells: the input moves with it only then. Put back
    // at once; a position that cannot be put back leaves the input's unknown.
    Overlap shares_position(int output, off_t position) const {
        if (lseek(output, position + 1, SEEK_SET) < 0) return unknown_output();
        const off_t input_now = lseek(fd_, 0, SEEK_CUR);
        const int input_error = errno;
        if (lseek(output, position, SEEK_SET) < 0) return unknown_input(errno);
        if (input_now < 0) return unknown_input(input_error);
        return input_now == position + 1 ? Overlap{Overlap::Kind::feeds} : Overlap{};
    }

    int fd_;
    struct stat status_ {};
    int error_ = 0;
};

}  // namespace io
