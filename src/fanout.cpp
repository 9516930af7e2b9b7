// SPDX-License-Identifier: MIT
// fanout: copies standard input, as it arrives, to standard output and to
// every file named on the command line.
//
// Every argument is a path, whatever it looks like. The files are created or
// emptied, in command-line order, before anything is read. Each chunk goes to
// standard output first and then to the files in order, before the next read,
// so every destination holds what has arrived so far. A destination that
// fails is reported once and written no more, so each file holds an exact
// prefix of the input; the others still get all of it.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.hpp"

namespace {

// The largest count asked of one read, and the number of destinations the
// table on the stack holds.
constexpr std::size_t BUFF_SIZE = 1024;

constexpr std::string_view program = "fanout";

// The standard input when it is a non-empty regular file, which must not be
// emptied as a destination before it is read. Empty for anything else.
std::optional<struct stat> input_file() {
    struct stat input {};
    if (fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode) || input.st_size == 0) return std::nullopt;
    return input;
}

bool names_file(const char* path, const struct stat& file) {
    struct stat named {};
    return stat(path, &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace descriptors;

    const auto standard = park_closed_standard_descriptors(program);
    if (!standard) return 1;

    // Slot 0 is standard output, slot i the file named by argv[i]; a slot
    // holding -1 is a destination that has failed. Standard output is there
    // even when the argument vector is empty.
    const std::size_t slots = argc > 1 ? static_cast<std::size_t>(argc) : 1;
    std::array<int, BUFF_SIZE> table;
    std::unique_ptr<int[], decltype(&std::free)> wide_table(nullptr, &std::free);
    if (slots > table.size()) {
        // More files than the stack table holds: each one still counts.
        wide_table.reset(static_cast<int*>(std::malloc(slots * sizeof(int))));
        if (!wide_table) {
            report(program, "destination table", errno);
            return 1;
        }
    }
    const std::span<int> destinations(wide_table ? wide_table.get() : table.data(), slots);

    bool failed = false;
    std::size_t live = slots;
    // The reason is an error number or a text of its own.
    const auto drop = [&](std::size_t slot, auto reason) {
        report(program, slot == 0 ? standard_output : std::string_view(argv[slot]), reason);
        destinations[slot] = -1;
        failed = true;
        --live;
    };

    destinations[0] = STDOUT_FILENO;
    if (standard->output_closed) drop(0, EBADF);
    const auto input = input_file();
    for (std::size_t slot = 1; slot < slots; ++slot) {
        if (input && names_file(argv[slot], *input)) {
            drop(slot, "input file is output file");
            continue;
        }
        destinations[slot] = open(argv[slot], O_WRONLY | O_CREAT | O_TRUNC, 0766);
        if (destinations[slot] < 0) drop(slot, errno);
    }

    std::array<std::byte, BUFF_SIZE> chunk;
    while (live > 0) {
        const ssize_t count = read_chunk(STDIN_FILENO, chunk);
        if (count < 0) {
            report(program, standard_input, errno);
            failed = true;
        }
        if (count <= 0) break;

        const auto bytes = std::span(chunk).first(static_cast<std::size_t>(count));
        for (std::size_t slot = 0; slot < slots; ++slot) {
            if (destinations[slot] >= 0 && !write_all(destinations[slot], bytes)) drop(slot, errno);
        }
    }

    // Some file systems report a failed write only when the file is closed.
    for (std::size_t slot = 0; slot < slots; ++slot) {
        if (destinations[slot] >= 0 && close(destinations[slot]) != 0) drop(slot, errno);
    }
    return failed ? 1 : 0;
}
