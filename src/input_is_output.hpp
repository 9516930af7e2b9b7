// SPDX-License-Identifier: MIT
// The input-is-output rule: an output must never feed the input being
// copied. Written into a pipe or FIFO that is the input, the copy reads back
// its own output forever; appended to the regular file it reads, or written
// ahead of the reading position on a file or device, it does the same until
// the disk is full; through the very file position it reads from, each write
// overwrites what comes next; and emptied before the copy starts, the input
// is lost.
//
// Every look is taken on an open descriptor, the very object that is then
// written, never on a name that could lead elsewhere a moment later. Every
// look can fail (a network or FUSE file system may say EIO to a stat while
// open still works): a look that fails never counts as "not the same file";
// the output, or the whole copy, is refused instead.
#pragma once

#include <cerrno>
#include <cstddef>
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

// The kinds of file whose writes can be read back: a pipe or FIFO, and
// storage with positions (a regular file, a block device, a character
// device). Sockets and the like never return what is written to them.
inline bool may_be_read_back(const struct stat& file) {
    return S_ISFIFO(file.st_mode) || S_ISREG(file.st_mode) || S_ISBLK(file.st_mode) || S_ISCHR(file.st_mode);
}

// One object, however it was reached: a device by its device number, since
// two device nodes can lead to the same device, anything else by its inode.
inline bool same_object(const struct stat& one, const struct stat& other) {
    if ((one.st_mode & S_IFMT) != (other.st_mode & S_IFMT)) return false;
    if (S_ISBLK(one.st_mode) || S_ISCHR(one.st_mode)) return one.st_rdev == other.st_rdev;
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The input as the rule sees it, looked at once and then asked about each
// output. Nothing more is looked at when the input is something that can
// never be fed (a terminal or other device that cannot seek, a socket), the
// common case, nor when it is a pipe and the output is not one.
//
// A regular file that is empty has nothing to lose, so an output on it is
// let be; but it may grow once the copy has started. Such an answer is
// provisional: `answers_may_go_stale` says so, and the outputs must then be
// asked about again once the input has yielded bytes, before those bytes
// are written anywhere.
class Input {
public:
    explicit Input(int fd) : fd_(fd) {
        if (fstat(fd, &status_) != 0) {
            error_ = errno;
        } else if (S_ISCHR(status_.st_mode) && lseek(fd, 0, SEEK_CUR) < 0) {
            // A device without positions (a terminal) is read as it comes
            // and has nothing to write over; a failure to tell is unknown.
            if (errno != ESPIPE && errno != EINVAL) error_ = errno;
            unseekable_device_ = error_ == 0;
        }
    }

    // The input could not be looked at: nothing can be told apart from it.
    bool unknown() const { return error_ != 0; }
    int error() const { return error_; }

    // Whether any output could feed it: when not, no output need be looked at.
    bool can_be_fed() const { return error_ != 0 || (may_be_read_back(status_) && !unseekable_device_); }
    // Only a regular file loses its bytes when a name for it is emptied.
    bool is_regular_file() const { return error_ == 0 && S_ISREG(status_.st_mode); }

    bool answers_may_go_stale() const { return provisional_; }
    // Forgets the answers given so far before they are all asked again, once
    // a chunk of `just_read` bytes has been read and before it is written:
    // the writes are judged against where that chunk began, on which they
    // would land as if nothing had been read yet.
    void ask_again(std::size_t just_read) {
        provisional_ = false;
        just_read_ = static_cast<off_t>(just_read);
    }

    // The open descriptor output, written where its file position or
    // O_APPEND puts each write.
    Overlap with_descriptor(int output) {
        if (!can_be_fed()) return {};
        struct stat status {};
        if (fstat(output, &status) != 0) return unknown_output();
        if (const auto settled = by_identity(status)) return *settled;
        return where_writes_land(output, status);
    }

    // A named file, looked at as `status`: unless it is empty it is to be
    // emptied, and it is written from its start. The caller empties it only
    // once this says it is apart.
    Overlap with_emptied(int output, const struct stat& status) {
        if (const auto settled = by_identity(status)) return *settled;
        // A device cannot be emptied: it is written through a position of its own.
        if (!S_ISREG(status.st_mode)) return where_writes_land(output, status);
        return {Overlap::Kind::feeds};
    }

private:
    static Overlap unknown_output() { return {Overlap::Kind::output_unknown, errno}; }
    static Overlap unknown_input(int error) { return {Overlap::Kind::input_unknown, error}; }

    // What the output is decides, unless it is the very object the input
    // reads: then a FIFO is fed, an empty regular file is let be for now,
    // and otherwise (nullopt) it is where the writes land that decides.
    std::optional<Overlap> by_identity(const struct stat& output) {
        if (!can_be_fed() || !may_be_read_back(output)) return Overlap{};
        if (error_ != 0) return unknown_input(error_);
        if (!same_object(status_, output)) return Overlap{};
        if (S_ISFIFO(output.st_mode)) return Overlap{Overlap::Kind::feeds};
        if (S_ISREG(output.st_mode) && output.st_size == 0) {
            provisional_ = true;
            return Overlap{};
        }
        return std::nullopt;
    }

    // Both read and write the same file or device. Writes behind the
    // reading position, or on the very bytes just read, land on what has
    // been read already; anything else reaches what is still to come. Only
    // a regular file has an end that O_APPEND sends every write to.
    Overlap where_writes_land(int output, const struct stat& status) const {
        const int flags = fcntl(output, F_GETFL);
        if (flags == -1) return unknown_output();
        if (S_ISREG(status.st_mode) && (flags & O_APPEND) != 0) return {Overlap::Kind::feeds};
        const off_t input_at = lseek(fd_, 0, SEEK_CUR);
        if (input_at < 0) return unknown_input(errno);
        const off_t reading = input_at - just_read_;
        const off_t writing = lseek(output, 0, SEEK_CUR);
        if (writing < 0) return unknown_output();
        if (writing > reading) return {Overlap::Kind::feeds};
        if (writing < reading) return {};
        return shares_position(output, writing, input_at);
    }

    // At the same position, both may be one open file description, whose one
    // position every write would move past the bytes still to be read. Moving
    // the output by a byte tells: the input moves with it only then. Put back
    // at once; a position that cannot be put back leaves the input's unknown.
    Overlap shares_position(int output, off_t writing, off_t input_at) const {
        if (lseek(output, writing + 1, SEEK_SET) < 0) return unknown_output();
        const off_t input_now = lseek(fd_, 0, SEEK_CUR);
        const int input_error = errno;
        if (lseek(output, writing, SEEK_SET) < 0) return unknown_input(errno);
        if (input_now < 0) return unknown_input(input_error);
        return input_now != input_at ? Overlap{Overlap::Kind::feeds} : Overlap{};
    }

    int fd_;
    struct stat status_ {};
    int error_ = 0;
    bool unseekable_device_ = false;
    bool provisional_ = false;
    off_t just_read_ = 0;  // read since the first look, before the answers were asked again
};

}  // namespace io
