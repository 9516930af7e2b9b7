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

// True when standard output is the very regular file being read and what is
// written would land ahead of the reading position: the copy would read back
// its own output and grow the file until the disk is full.
bool copy_would_feed_itself(int input) {
    struct stat read_from {};
    struct stat written_to {};
    if (fstat(input, &read_from) != 0 || fstat(STDOUT_FILENO, &written_to) != 0) return false;
    if (!S_ISREG(read_from.st_mode) || read_from.st_size == 0) return false;
    if (read_from.st_dev != written_to.st_dev || read_from.st_ino != written_to.st_ino) return false;

    const int output_flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (output_flags != -1 && (output_flags & O_APPEND) != 0) return true;
    return lseek(STDOUT_FILENO, 0, SEEK_CUR) > lseek(input, 0, SEEK_CUR);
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

    bool failed = false;
    std::array<std::byte, BUFF_SIZE> chunk;
    for (;;) {
        const ssize_t count = read_chunk(input, chunk);
        if (count < 0) {
            report(program, input_name, errno);
            failed = true;
        }
        if (count <= 0) break;

        const auto length = static_cast<std::size_t>(count);
        if (std::fwrite(chunk.data(), 1, length, stdout) != length) {
            // Reading on would only feed an output that has already failed.
            report(program, standard_output, errno);
            return 1;
        }
    }
    // What the stream still holds is written here, where a failure can be
    // seen, rather than at exit, where it would be lost.
    if (std::fflush(stdout) != 0) {
        report(program, standard_output, errno);
        failed = true;
    }
    return failed ? 1 : 0;
}
