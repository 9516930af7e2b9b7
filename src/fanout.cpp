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

// Where each chunk goes: slot 0 is standard output, slot i the file named
// by argv[i]. A destination that fails is reported once and its slot set to
// -1, so that it is written no more and holds an exact prefix of the input.
class Destinations {
public:
    Destinations(std::span<int> slots, char** names) : slots_(slots), names_(names) {}

    // Creates or empties every file, in command-line order, before anything
    // is read. Standard output is there even when the argument vector is
    // empty.
    void open_all(bool output_closed) {
        slots_[0] = STDOUT_FILENO;
        if (output_closed) drop(0, EBADF);
        // Only a file named here can be the input.
        const auto input = slots_.size() > 1 ? input_file() : std::nullopt;
        for (std::size_t slot = 1; slot < slots_.size(); ++slot) {
            if (input && names_file(names_[slot], *input)) {
                drop(slot, "input file is output file");
                continue;
            }
            slots_[slot] = open(names_[slot], O_WRONLY | O_CREAT | O_TRUNC, 0766);
            if (slots_[slot] < 0) drop(slot, errno);
        }
    }

    // Standard output first, then the files in order.
    void write_all(std::span<const std::byte> chunk) {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (slots_[slot] >= 0 && !descriptors::write_all(slots_[slot], chunk)) drop(slot, errno);
        }
    }

    // Some file systems report a failed write only when the file is closed.
    void close_all() {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (slots_[slot] >= 0 && close(slots_[slot]) != 0) drop(slot, errno);
        }
    }

    bool any_live() const { return live_ > 0; }
    bool any_failed() const { return live_ < slots_.size(); }

private:
    // The reason is an error number or a text of its own.
    void drop(std::size_t slot, auto reason) {
        descriptors::report(program, slot == 0 ? descriptors::standard_output : std::string_view(names_[slot]), reason);
        slots_[slot] = -1;
        --live_;
    }

    std::span<int> slots_;
    char** names_;
    std::size_t live_ = slots_.size();
};

}  // namespace

int main(int argc, char* argv[]) {
    using namespace descriptors;

    const auto standard = park_closed_standard_descriptors(program);
    if (!standard) return 1;

    // One slot for standard output and one for each file.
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
    Destinations destinations(std::span(wide_table ? wide_table.get() : table.data(), slots), argv);
    destinations.open_all(standard->output_closed);

    bool input_failed = false;
    std::array<std::byte, BUFF_SIZE> chunk;
    while (destinations.any_live()) {
        const ssize_t count = read_chunk(STDIN_FILENO, chunk);
        if (count < 0) {
            report(program, standard_input, errno);
            input_failed = true;
        }
        if (count <= 0) break;
        destinations.write_all(std::span(chunk).first(static_cast<std::size_t>(count)));
    }
    destinations.close_all();
    return input_failed || destinations.any_failed() ? 1 : 0;
}
