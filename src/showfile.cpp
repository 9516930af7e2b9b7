// SPDX-License-Identifier: MIT
// showfile: writes the file named by its first argument, or standard input
// when it has none, to standard output.
//
// The first argument is always a path, whatever it looks like; later ones are
// never looked at. Output goes through the C library's buffered stream with
// its default buffering, so a terminal sees whole lines as they come and a
// pipe or file gets large writes. Every failure, of the input or the output,
// is reported and makes the exit status 1.

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.hpp"

namespace {

// The largest count asked of one read.
constexpr std::size_t BUFF_SIZE = 1024;

constexpr std::string_view program = "showfile";

// True when input and standard output, both at `position`, move together:
// they are one open file description. Moving the input one byte tells, and
// it is put back at once.
bool shares_position(int input, off_t position) {
    if (lseek(input, position + 1, SEEK_SET) != position + 1) return false;
    const bool shared = lseek(STDOUT_FILENO, 0, SEEK_CUR) == position + 1;
    lseek(input, position, SEEK_SET);
    return shared;
}

// True when standard output is the very regular file being read and what is
// written would land on bytes not yet read: appended or written ahead of the
// reading position, the copy would read back its own output and grow the
// file until the disk is full; through one shared file position, each write
// would overwrite what comes next.
bool copy_would_feed_itself(int input) {
    struct stat read_from {};
    struct stat written_to {};
    if (fstat(input, &read_from) != 0 || fstat(STDOUT_FILENO, &written_to) != 0) return false;
    if (!S_ISREG(read_from.st_mode) || read_from.st_size == 0) return false;
    if (read_from.st_dev != written_to.st_dev || read_from.st_ino != written_to.st_ino) return false;

    const int output_flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (output_flags != -1 && (output_flags & O_APPEND) != 0) return true;
    const off_t reading = lseek(input, 0, SEEK_CUR);
    const off_t writing = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (writing != reading) return writing > reading;
    return reading >= 0 && shares_position(input, reading);
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace descriptors;

    const auto standard = park_closed_standard_descriptors(program);
    if (!standard) return 1;
    // With nowhere to write, there is no point in reading.
    if (standard->output_closed) {
        report(program, standard_output, EBADF);
        return 1;
    }

    int input = STDIN_FILENO;
    std::string_view input_name = standard_input;
    if (argc > 1) {
        input_name = argv[1];
        input = open(argv[1], O_RDONLY);
        if (input < 0) {
            report(program, input_name, errno);
            return 1;
        }
    }
    if (copy_would_feed_itself(input)) {
        report(program, input_name, "input file is output file");
        return 1;
    }

    int read_error = 0;
    std::array<std::byte, BUFF_SIZE> chunk;
    for (;;) {
        const ssize_t count = read_chunk(input, chunk);
        if (count < 0) read_error = errno;
        if (count <= 0) break;

        const auto length = static_cast<std::size_t>(count);
        if (std::fwrite(chunk.data(), 1, length, stdout) != length) {
            // Reading on would only feed an output that has already failed.
            report(program, standard_output, errno);
            return 1;
        }
    }

    // What the stream still holds is written and the output closed here,
    // where a failure can be seen, rather than at exit, where it would be
    // lost; some file systems report a failed write only at the close. What
    // was read goes out before a failure of the input is told.
    bool failed = false;
    if (std::fclose(stdout) != 0) {
        report(program, standard_output, errno);
        failed = true;
    }
    if (read_error != 0) {
        report(program, input_name, read_error);
        failed = true;
    }
    return failed ? 1 : 0;
}
