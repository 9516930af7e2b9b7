// SPDX-License-Identifier: MIT
// showfile: writes the file named by its first argument, or standard input
// when it has none, to standard output.
//
// The first argument is always a path, whatever it looks like; later ones are
// never looked at. Output goes through a buffered stream of the C library's,
// buffered as its own standard output would be, so a terminal sees whole
// lines as they come and a pipe or file gets large writes. Every failure, of
// the input or the output, is reported and makes the exit status 1.

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input_is_output.hpp"
#include "message_line.hpp"
#include "retrying_io.hpp"
#include "standard_descriptors.hpp"

namespace {

// The largest count asked of one read.
constexpr std::size_t BUFF_SIZE = 1024;

constexpr std::string_view program = "showfile";

// Refuses a copy whose output would feed its input, or that could not be
// looked at well enough to tell: true after the report.
bool refused(io::Input& rule, std::string_view input_name) {
    if (rule.unknown()) {
        io::report(program, input_name, rule.error());
        return true;
    }
    const io::Overlap overlap = rule.with_descriptor(STDOUT_FILENO);
    switch (overlap.kind) {
        case io::Overlap::Kind::apart:
            return false;
        case io::Overlap::Kind::feeds:
            io::report(program, input_name, "input file is output file");
            break;
        case io::Overlap::Kind::output_unknown:
            io::report(program, io::standard_output, overlap.error);
            break;
        case io::Overlap::Kind::input_unknown:
            io::report(program, input_name, overlap.error);
            break;
    }
    return true;
}

// The first failure of the output stream's writes, as an error number; 0
// while none has failed.
int output_error = 0;

// Standard output as a buffered stream of the C library's, buffered as the
// library buffers its own standard output, whose bytes go out through the
// retrying write: an interrupted write is made again and a full
// non-blocking output is waited on, where the library's own stream would
// give up and lose what it held. Once a write has failed, none is made
// again, so that the output holds a prefix of the input, never one with a
// hole where the failed write's bytes should be. Empty, with errno set,
// when it cannot be made.
FILE* open_output_stream() {
    const cookie_io_functions_t calls{
        .read = nullptr,
        .write = [](void* /*cookie*/, const char* bytes, std::size_t size) -> ssize_t {
            if (output_error == 0 && !io::write_all(STDOUT_FILENO, std::as_bytes(std::span(bytes, size)))) {
                output_error = errno;
            }
            if (output_error == 0) return static_cast<ssize_t>(size);
            errno = output_error;
            return -1;
        },
        .seek = nullptr,
        .close = nullptr,
    };
    FILE* stream = fopencookie(nullptr, "w", calls);
    if (stream == nullptr) return nullptr;
    // The library's own choice: line by line on a terminal, otherwise blocks
    // of the size the file prefers where that is below its default. The
    // buffer is given, since the library takes a size only with a buffer.
    static std::array<char, BUFSIZ> buffer;
    struct stat status {};
    std::size_t size = buffer.size();
    bool terminal = false;
    if (fstat(STDOUT_FILENO, &status) == 0) {
        terminal = S_ISCHR(status.st_mode) && isatty(STDOUT_FILENO) == 1;
        if (status.st_blksize > 0 && static_cast<std::size_t>(status.st_blksize) < size) {
            size = static_cast<std::size_t>(status.st_blksize);
        }
    }
    if (std::setvbuf(stream, buffer.data(), terminal ? _IOLBF : _IOFBF, size) != 0) {
        const int error = errno;
        (void)std::fclose(stream);
        errno = error;
        return nullptr;
    }
    return stream;
}

// Hands a chunk to the output stream, made at the first chunk: an empty
// input needs none. The stream may take every byte and still have failed
// to pass some on, as when it writes out a line: its error indicator tells.
// False, after the report, when either fails.
bool deliver(FILE*& output, std::span<const std::byte> chunk) {
    if (output == nullptr && (output = open_output_stream()) == nullptr) {
        io::report(program, io::standard_output, errno);
        return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), output) != chunk.size() || std::ferror(output) != 0) {
        io::report(program, io::standard_output, output_error != 0 ? output_error : errno);
        return false;
    }
    return true;
}

// Writes what the stream still holds and closes the output here, where a
// failure can be seen, rather than at exit, where it would be lost; some
// file systems report a failed write only at the close. False, after the
// report, when that fails.
bool close_output(FILE* output) {
    if (output != nullptr && std::fclose(output) != 0) {
        io::report(program, io::standard_output, output_error != 0 ? output_error : errno);
        return false;
    }
    if (close(STDOUT_FILENO) != 0) {
        io::report(program, io::standard_output, errno);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    using io::report;

    const auto standard = io::park_closed_standard_descriptors(program);
    if (!standard) return 1;
    // With nowhere to write, there is no point in reading.
    if (standard->output_closed) {
        report(program, io::standard_output, EBADF);
        return 1;
    }

    int input = STDIN_FILENO;
    std::string_view input_name = io::standard_input;
    if (argc > 1) {
        input_name = argv[1];
        input = open(argv[1], O_RDONLY);
        if (input < 0) {
            report(program, input_name, errno);
            return 1;
        }
    } else if (standard->input_closed) {
        // Set aside at start: reported as closed, never read.
        report(program, input_name, EBADF);
        return 1;
    }
    io::Input rule(input);
    if (refused(rule, input_name)) return 1;

    int read_error = 0;
    FILE* output = nullptr;
    std::array<std::byte, BUFF_SIZE> chunk;
    for (;;) {
        const ssize_t count = io::read_chunk(input, chunk);
        if (count < 0) read_error = errno;
        if (count <= 0) break;
        // An input that was empty when it was looked at may have grown since.
        if (rule.answers_may_go_stale()) {
            rule.ask_again(static_cast<std::size_t>(count));
            if (refused(rule, input_name)) return 1;
        }

        // Reading on would only feed an output that has already failed.
        if (!deliver(output, std::span(chunk).first(static_cast<std::size_t>(count)))) return 1;
    }

    // What was read goes out before a failure of the input is told.
    bool failed = !close_output(output);
    if (read_error != 0) {
        report(program, input_name, read_error);
        failed = true;
    }
    return failed ? 1 : 0;
}
