// SPDX-License-Identifier: MIT
// Random cases through real pipes. Whatever the input, the pace of the
// peers and the destinations that fail, every destination that did not fail
// holds exactly the input, every one that failed holds an exact prefix of
// it, and the messages and the exit status say exactly which failed.
//
// A failing case is shrunk to a small one, and RapidCheck prints the
// RC_PARAMS that replay it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "harness/files.hpp"
#include "harness/run.hpp"
#include "harness/worlds.hpp"

namespace test {

std::ostream& operator<<(std::ostream& out, const Step& step) {
    return out << step.piece << " bytes, then " << step.pause.count() << " ms";
}

namespace {

// Sizes around a multiple of the chunk size often, a few MiB now and then.
// RapidCheck starts with small values and grows them case by case; these
// ranges are kept whole from the first case on, so that every run meets
// large inputs.
rc::Gen<std::size_t> input_size() {
    const auto near_chunks = rc::gen::map(
        rc::gen::pair(rc::gen::inRange(0, 5), rc::gen::inRange(-2, 3)), [](std::pair<int, int> chunks_and_offset) {
            const int size = chunks_and_offset.first * 1024 + chunks_and_offset.second;
            return static_cast<std::size_t>(std::max(size, 0));
        });
    return rc::gen::resize(100, rc::gen::weightedOneOf<std::size_t>({{4, near_chunks},
                                                                     {4, rc::gen::inRange<std::size_t>(0, 64 * KiB)},
                                                                     {2, rc::gen::inRange<std::size_t>(0, MiB)},
                                                                     {1, rc::gen::inRange<std::size_t>(0, 3 * MiB)}}));
}

// A peer that moves `total` bytes in random pieces, pausing after some. No
// piece is below total / 128, so that the pauses stay a small part of a
// second however large the input.
Pace random_pace(std::size_t total) {
    const std::size_t smallest = std::max<std::size_t>(1, total / 128);
    const auto step = rc::gen::map(
        rc::gen::pair(rc::gen::inRange<std::size_t>(smallest, smallest + 64 * KiB), rc::gen::inRange(-4, 3)),
        [](std::pair<std::size_t, int> piece_and_pause) {
            // Five steps in seven do not pause; the others pause 1 or 2 ms.
            return Step{piece_and_pause.first, std::chrono::milliseconds(std::max(piece_and_pause.second, 0))};
        });
    return Pace(*rc::gen::container<std::vector<Step>>(*rc::gen::inRange<std::size_t>(1, 6), step));
}

// The bytes come from a seed rather than one by one from RapidCheck, which
// would take longer than the copy for a few MiB. Shrinking shortens them.
std::string random_input() { return random_bytes(*input_size(), *rc::gen::arbitrary<unsigned>()); }

// The lines of err, sorted: which failures are reported matters here, not
// their order.
std::string sorted_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& line : lines) sorted += line;
    return sorted;
}

// --- fanout --------------------------------------------------------------

enum class Kind { File, Missing, Directory, FullDevice };

std::ostream& operator<<(std::ostream& out, Kind kind) {
    constexpr std::array names{"file", "missing", "directory", "/dev/full"};
    return out << names.at(static_cast<std::size_t>(kind));
}

// The name of the i-th destination. Appended rather than concatenated, which
// GCC 12 misreads as an overlapping copy.
std::string file_name(std::size_t i) {
    std::string name = "d";
    name += std::to_string(i);
    return name;
}

RC_GTEST_PROP(FanoutStress, EveryDestinationHoldsTheInputOrAnExactPrefix, ()) {
    const TempDir dir;
    const std::string input = random_input();
    const auto kinds = *rc::gen::container<std::vector<Kind>>(
        *rc::gen::resize(100, rc::gen::inRange<std::size_t>(0, 51)),
        rc::gen::weightedElement<Kind>(
            {{6, Kind::File}, {1, Kind::Missing}, {1, Kind::Directory}, {1, Kind::FullDevice}}));
    // In one case in four, files may grow only so far: each write past the
    // limit fails.
    std::optional<std::size_t> file_limit;
    if (*rc::gen::weightedElement<bool>({{3, false}, {1, true}})) {
        file_limit = *rc::gen::inRange<std::size_t>(0, input.size() + 2 * KiB);
    }

    Spec spec = spec_in(dir, FANOUT_PATH);
    std::string expected;  // a message for each destination that must fail
    const auto fails = [&expected](const std::string& path, const char* reason) {
        expected += "fanout: " + path + ": " + reason + "\n";
    };
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string name = file_name(i);
        switch (kinds[i]) {
            case Kind::File:
                spec.args.push_back(name);
                if (file_limit && input.size() > *file_limit) fails(name, "File too large");
                break;
            case Kind::Missing:
                spec.args.push_back("missing/" + name);
                fails("missing/" + name, "No such file or directory");
                break;
            case Kind::Directory:
                spec.args.emplace_back(".");
                fails(".", "Is a directory");
                break;
            case Kind::FullDevice:
                spec.args.emplace_back("/dev/full");
                if (!input.empty()) fails("/dev/full", "No space left on device");
                break;
        }
    }
    if (file_limit) {
        spec.limits = {{RLIMIT_FSIZE, *file_limit}};
        spec.ignore_sigxfsz = true;
    }
    spec.nonblocking_input = *rc::gen::arbitrary<bool>();
    spec.nonblocking_output = *rc::gen::arbitrary<bool>();
    const Pace writer = random_pace(input.size());
    const Pace reader = random_pace(input.size());

    const Result result = Process(spec).finish({.input = input, .feed = writer, .drain = reader});

    RC_ASSERT(result.signal == 0);
    RC_ASSERT(sorted_lines(result.err) == sorted_lines(expected));
    RC_ASSERT(result.exit_code == (expected.empty() ? 0 : 1));
    RC_ASSERT(result.out.size() == input.size());
    RC_ASSERT(result.out == input);
    const std::size_t kept = file_limit ? std::min(*file_limit, input.size()) : input.size();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] != Kind::File) continue;
        const std::string held = read_file(dir / file_name(i));
        RC_ASSERT(held.size() == kept);
        RC_ASSERT(held == input.substr(0, kept));
    }
}

// --- showfile ------------------------------------------------------------

enum class Source { StandardInput, NamedFile, MissingFile };
enum class Sink { Pipe, NonBlockingPipe, FullDevice };

std::ostream& operator<<(std::ostream& out, Source source) {
    constexpr std::array names{"standard input", "named file", "missing file"};
    return out << names.at(static_cast<std::size_t>(source));
}

std::ostream& operator<<(std::ostream& out, Sink sink) {
    constexpr std::array names{"pipe", "non-blocking pipe", "/dev/full"};
    return out << names.at(static_cast<std::size_t>(sink));
}

RC_GTEST_PROP(ShowfileStress, OutputIsTheInputOrAnExactPrefix, ()) {
    const TempDir dir;
    const std::string input = random_input();
    const auto source = *rc::gen::element(Source::StandardInput, Source::NamedFile, Source::MissingFile);
    const auto sink =
        *rc::gen::weightedElement<Sink>({{4, Sink::Pipe}, {1, Sink::NonBlockingPipe}, {1, Sink::FullDevice}});

    Spec spec = spec_in(dir, SHOWFILE_PATH);
    spec.nonblocking_input = *rc::gen::arbitrary<bool>();
    if (source == Source::NamedFile) {
        write_file(dir / "shown", input);
        spec.args = {"shown"};
    } else if (source == Source::MissingFile) {
        spec.args = {"missing"};
    }
    std::optional<int> full;
    if (sink == Sink::FullDevice) {
        full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        RC_ASSERT(*full >= 0);
        spec.output = Stream::from(*full);
    }
    spec.nonblocking_output = sink == Sink::NonBlockingPipe;
    const Pace writer = random_pace(input.size());
    const Pace reader = random_pace(input.size());

    Process process(spec);
    if (full) close(*full);
    const std::string fed = source == Source::StandardInput ? input : "standard input must not be read";
    const Result result = process.finish({.input = fed, .feed = writer, .drain = reader});

    RC_ASSERT(result.signal == 0);
    if (source == Source::MissingFile) {
        RC_ASSERT(result.err == "showfile: missing: No such file or directory\n");
        RC_ASSERT(result.exit_code == 1);
        RC_ASSERT(result.out.empty());
    } else if (sink == Sink::FullDevice) {
        RC_ASSERT(result.err == (input.empty() ? "" : "showfile: standard output: No space left on device\n"));
        RC_ASSERT(result.exit_code == (input.empty() ? 0 : 1));
    } else {
        // A non-blocking output that fills is waited on: everything arrives.
        RC_ASSERT(result.err.empty());
        RC_ASSERT(result.exit_code == 0);
        RC_ASSERT(result.out.size() == input.size());
        RC_ASSERT(result.out == input);
    }
}

}  // namespace
}  // namespace test
