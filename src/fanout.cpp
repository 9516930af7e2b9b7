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
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input_is_output.hpp"
#include "look_then_open.hpp"
#include "message_line.hpp"
#include "retrying_io.hpp"
#include "standard_descriptors.hpp"

namespace {

// The largest count asked of one read, and the number of destinations the
// table on the stack holds: the design ties the two to one constant.
constexpr std::size_t BUFF_SIZE = 1024;

constexpr std::string_view program = "fanout";

// Where each chunk goes: slot 0 is standard output, slot i the file named
// by argv[i]. A destination that fails is reported once and its slot set to
// -1, so that it is written no more and holds an exact prefix of the input.
class Destinations {
public:
    Destinations(std::span<int> slots, char** names) : slots_(slots), names_(names) {}

    // Creates or empties every file, in command-line order, before anything
    // is read. Standard output is there even when the argument vector is
    // empty. No destination that would feed the input is written: false,
    // after a report, when the input could not be looked at, since then none
    // can be told apart from it.
    bool open_all(bool output_closed) {
        slots_[0] = STDOUT_FILENO;
        if (input_.unknown()) {
            io::report(program, io::standard_input, input_.error());
            return false;
        }
        if (output_closed) {
            drop(0, EBADF);
        } else if (judge(0, input_.with_descriptor(STDOUT_FILENO)) == Verdict::stop) {
            return false;
        }
        for (std::size_t slot = 1; slot < slots_.size(); ++slot) {
            if (open_file(slot) == Verdict::stop) return false;
        }
        // The copy needs no descriptor but those it writes.
        reopener_.let_go();
        return true;
    }

    // Where an earlier answer rested on the input being empty, asks again
    // about every destination still written, now that the input has yielded
    // `just_read` bytes and before they are written anywhere. False, after a
    // report, when the input can no longer be looked at.
    bool judge_again_if_stale(std::size_t just_read) {
        if (!input_.answers_may_go_stale()) return true;
        input_.ask_again(just_read);
        if (slots_[0] >= 0 && judge(0, input_.with_descriptor(STDOUT_FILENO)) == Verdict::stop) return false;
        for (std::size_t slot = 1; slot < slots_.size(); ++slot) {
            struct stat status {};
            if (slots_[slot] >= 0 && judge_file(slot, status) == Verdict::stop) return false;
        }
        return true;
    }

    // Standard output first, then the files in order.
    void deliver(std::span<const std::byte> chunk) {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (slots_[slot] >= 0 && !io::write_all(slots_[slot], chunk)) drop(slot, errno);
        }
    }

    // Some file systems report a failed write only when the file is closed.
    void close_all() {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (slots_[slot] < 0) continue;
            if (close(std::exchange(slots_[slot], -1)) != 0) report_dropped(slot, errno);
        }
    }

    bool any_live() const { return live_ > 0; }
    bool any_failed() const { return live_ < slots_.size(); }

private:
    enum class Verdict { write, dropped, stop };

    // Creates or empties the file at slot. Emptying can lose the input only
    // where the input is a regular file. Then a file that the open creates
    // is new, so it cannot be the input; a name that exists is looked at
    // first, what it leads to is judged, and only that very object is
    // emptied, so that no name changed in between can lead the emptying to
    // the input.
    Verdict open_file(std::size_t slot) {
        const char* name = names_[slot];
        if (!input_.is_regular_file()) {
            slots_[slot] = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0766);
            if (slots_[slot] < 0) return drop(slot, errno);
            if (!input_.can_be_fed()) return Verdict::write;
            struct stat status {};
            return judge_file(slot, status);
        }
        const io::Entry entry = reopener_.usable() ? looker_.look_at(name) : io::Entry{};
        if (entry.kind == io::Entry::Kind::reopenable) {
            slots_[slot] = entry.fd;
            if (const Verdict verdict = judge(slot, input_.with_emptied(entry.fd, entry.status));
                verdict != Verdict::write) {
                return verdict;
            }
            slots_[slot] = reopener_.open_emptied(entry.fd);
            if (slots_[slot] >= 0) return Verdict::write;
            if (!make_room()) return drop(slot, errno);
        }
        if (entry.kind == io::Entry::Kind::unknown) {
            slots_[slot] = with_room([name] { return io::create_new(name); });
            if (slots_[slot] >= 0) return Verdict::write;
            if (errno != EEXIST) return drop(slot, errno);
        }
        slots_[slot] = with_room([name] { return io::open_as_it_is(name); });
        if (slots_[slot] < 0) return drop(slot, errno);
        struct stat status {};
        if (const Verdict verdict = judge_file(slot, status); verdict != Verdict::write) return verdict;
        if (S_ISREG(status.st_mode) && ftruncate(slots_[slot], 0) != 0) return drop(slot, errno);
        return Verdict::write;
    }

    // Where an open found no descriptor left while one was held for
    // reopening files, it is let go of for the rest of the names, which are
    // opened as they are: true when the open may be made again. So the
    // files get the same descriptors as where nothing is looked at.
    bool make_room() {
        if (errno != EMFILE || !reopener_.holds()) return false;
        reopener_.let_go();
        errno = EMFILE;
        return true;
    }

    // An open, made again where it found no descriptor left and some could
    // be let go of.
    int with_room(auto open_it) {
        const int fd = open_it();
        return fd < 0 && make_room() ? open_it() : fd;
    }

    // Judges the file at slot by a look at its descriptor, the very object
    // written, whose status is left in `status`.
    Verdict judge_file(std::size_t slot, struct stat& status) {
        if (fstat(slots_[slot], &status) != 0) return drop(slot, errno);
        return judge(slot, input_.with_emptied(slots_[slot], status));
    }

    // A destination that would feed the input, or that could not be looked
    // at, is dropped. An input that could not be looked at cannot be told
    // apart from any destination that might be it: that stops the copy
    // before such a destination is touched.
    Verdict judge(std::size_t slot, io::Overlap overlap) {
        switch (overlap.kind) {
            case io::Overlap::Kind::apart:
                return Verdict::write;
            case io::Overlap::Kind::feeds:
                return drop(slot, "input file is output file");
            case io::Overlap::Kind::output_unknown:
                return drop(slot, overlap.error);
            case io::Overlap::Kind::input_unknown:
                io::report(program, io::standard_input, overlap.error);
                return Verdict::stop;
        }
        return Verdict::stop;
    }

    // A destination written no more is let go of at once, so that a FIFO
    // that is the input is not held open for writing by the one who waits
    // for its end; standard output is set aside, so that no file takes its
    // number. The reason is an error number or a text of its own.
    Verdict drop(std::size_t slot, auto reason) {
        report_dropped(slot, reason);
        if (slot == 0) {
            io::set_aside(STDOUT_FILENO);
        } else if (slots_[slot] >= 0) {
            close(slots_[slot]);
        }
        slots_[slot] = -1;
        return Verdict::dropped;
    }

    void report_dropped(std::size_t slot, auto reason) {
        io::report(program, slot == 0 ? io::standard_output : std::string_view(names_[slot]), reason);
        --live_;
    }

    io::Input input_{STDIN_FILENO};
    io::EntryLooker looker_;
    io::Reopener reopener_;
    std::span<int> slots_;
    char** names_;
    std::size_t live_ = slots_.size();
};

}  // namespace

int main(int argc, char* argv[]) {
    const auto standard = io::park_closed_standard_descriptors(program);
    if (!standard) return 1;

    // One slot for standard output and one for each file.
    const std::size_t slots = argc > 1 ? static_cast<std::size_t>(argc) : 1;
    std::array<int, BUFF_SIZE> table;
    std::unique_ptr<int[], decltype(&std::free)> wide_table(nullptr, &std::free);
    if (slots > table.size()) {
        // More files than the stack table holds: each one still counts.
        wide_table.reset(static_cast<int*>(std::malloc(slots * sizeof(int))));
        if (!wide_table) {
            io::report(program, "destination table", errno);
            return 1;
        }
    }
    Destinations destinations(std::span(wide_table ? wide_table.get() : table.data(), slots), argv);
    if (!destinations.open_all(standard->output_closed)) return 1;

    // A closed standard input was set aside at start: it is reported as
    // closed, never read.
    bool input_failed = standard->input_closed;
    if (input_failed) io::report(program, io::standard_input, EBADF);
    std::array<std::byte, BUFF_SIZE> chunk;
    while (!input_failed && destinations.any_live()) {
        const ssize_t count = io::read_chunk(STDIN_FILENO, chunk);
        if (count < 0) {
            io::report(program, io::standard_input, errno);
            input_failed = true;
        }
        if (count <= 0) break;
        if (!destinations.judge_again_if_stale(static_cast<std::size_t>(count))) {
            input_failed = true;
            break;
        }
        destinations.deliver(std::span(chunk).first(static_cast<std::size_t>(count)));
    }
    destinations.close_all();
    return input_failed || destinations.any_failed() ? 1 : 0;
}
