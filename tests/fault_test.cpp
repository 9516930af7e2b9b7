// SPDX-License-Identifier: MIT
// Every system call a program makes after the C library's start-up, failed
// on purpose by strace, one call and one error at a time. Whatever fails,
// each destination holds a prefix of the input; the status is 0 only when
// every one holds all of it and nothing was said, and otherwise 1, with
// every destination that came out short named, unless the input itself is
// named as failing and every destination holds all that was read. An
// interrupted read or write loses nothing; "would block" on a descriptor that
// is not non-blocking is a failure like any other; and a failed write or
// close of a destination is never hidden.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/case_name.hpp"
#include "harness/files.hpp"
#include "harness/run.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/strace.hpp"
#include "harness/worlds.hpp"

namespace test {
namespace {

// Errors a kernel can return from the calls these programs make.
constexpr std::array<std::string_view, 9> errors{"EINTR",  "EAGAIN", "EIO",   "ENOSPC", "EBADF",
                                                 "EACCES", "ENOMEM", "EFBIG", "EPIPE"};

// A call the program made: its name, which of the calls of that name it was
// (counted from the start, as strace counts for `when=`), and its line.
struct Target {
    std::string name;
    int occurrence = 0;
    Call call;
    // A close of a descriptor written since it was opened, which can bring
    // a deferred failure of those writes to light; closing one that was
    // only looked through or never written loses nothing.
    bool closes_what_was_written = false;
};

// A destination as the messages name it, and the file it was written to.
struct Destination {
    std::string name;
    std::string file;
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = strace_cannot_inject(FANOUT_PATH)) GTEST_SKIP() << *reason << "; faults not injected";
        write_file(dir / "in", input);
    }

    // Runs spec's program under strace, with its `options` (what to fail,
    // which calls to look at), in the case's directory; the trace goes to
    // the file "trace" there.
    Result traced(Spec spec, const std::vector<std::string>& options) const {
        spec.cwd = dir.path();
        // A program that spins on a failure it should have given up on is
        // stopped here, and the case fails.
        return without_strace_notes(Process(under_strace(spec, options, dir / "trace")).finish({.timeout = 20s}));
    }

    // The same, with standard input from the input file and standard output
    // to a file of its own.
    Result run_traced(const char* program, const std::vector<std::string>& args,
                      const std::vector<std::string>& options) const {
        Spec spec = spec_in(dir, program, args);
        const Descriptor in(open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
        const Descriptor out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        spec.input = Stream::from(in.get());
        spec.output = Stream::from(out.get());
        return traced(spec, options);
    }

    // The calls of the last trace, from the first that `starts` says is the
    // program's own to its exit.
    std::vector<Target> targets(const std::function<bool(const Call&)>& starts) const {
        std::vector<Target> found;
        std::map<std::string, int> seen;
        std::map<int, bool> written;
        bool started = false;
        for (const Call& call : parse_trace(dir / "trace")) {
            const int occurrence = ++seen[call.name];
            started = started || starts(call);
            const bool closes_what_was_written = call.name == "close" && std::exchange(written[call.fd], false);
            if (call.name == "write") written[call.fd] = true;
            // brk never fails with an error number; exit_group never returns.
            if (!started || call.name == "brk" || call.name == "exit_group") continue;
            found.push_back({call.name, occurrence, call, closes_what_was_written});
        }
        return found;
    }

    static std::string failing(const Target& target, std::string_view error) {
        return "--inject=" + target.name + ":error=" + std::string(error) +
               ":when=" + std::to_string(target.occurrence);
    }

    // Fails each call of a clean run with each error in turn and checks what
    // is left. The clean run ends with `clean_status`: 1 where it has
    // something to report.
    void sweep(const char* program, const std::vector<std::string>& args, const std::string& input_name,
               const std::vector<Destination>& destinations, int clean_status = 0) {
        const Result clean = run_traced(program, args, {});
        EXPECT_EQ(clean.exit_code, clean_status) << clean.err;
        // The program's first own call checks its standard descriptors.
        const std::vector<Target> calls =
            targets([](const Call& call) { return call.line.starts_with("fcntl(0, F_GETFD)"); });
        EXPECT_GT(calls.size(), 10U) << "the clean run made too few calls to be the program's";
        for (const Target& target : calls) {
            for (const std::string_view error : errors) {
                // Nothing left from the run before may pass for this run's copy.
                for (const Destination& destination : destinations) std::filesystem::remove(dir / destination.file);
                const Result result = run_traced(program, args, {failing(target, error)});
                SCOPED_TRACE("failing " + target.call.line.substr(0, 60) + " with " + std::string(error));
                ASSERT_NE(read_file(dir / "trace").find("(INJECTED)"), std::string::npos) << "nothing was failed";
                check(target, error, result, input_name, destinations, clean_status);
            }
        }
    }

    void check(const Target& target, std::string_view error, const Result& result, const std::string& input_name,
               const std::vector<Destination>& destinations, int clean_status) const {
        ASSERT_EQ(result.signal, 0);
        const auto named = [&](const std::string& name) {
            return result.err.find(": " + name + ": ") != std::string::npos;
        };
        const bool input_failed = named(input_name);
        std::optional<std::size_t> read_before_failing;  // what every destination not named holds
        bool all_whole = true;
        for (const Destination& destination : destinations) {
            const std::string held =
                std::filesystem::exists(dir / destination.file) ? read_file(dir / destination.file) : std::string();
            EXPECT_TRUE(input.starts_with(held)) << destination.name << " holds what is not a prefix of the input";
            all_whole = all_whole && held.size() == input.size();
            if (held.size() == input.size() || named(destination.name)) continue;
            EXPECT_TRUE(input_failed) << destination.name << " came out short and was not named: " << result.err;
            if (!read_before_failing) read_before_failing = held.size();
            EXPECT_EQ(held.size(), *read_before_failing) << destination.name << " lacks some of what was read";
        }
        if (result.exit_code == 0) {
            EXPECT_TRUE(all_whole && result.err.empty()) << "status 0 after a loss or a message: " << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 1) << result.err;
        }
        EXPECT_GE(result.exit_code, clean_status) << "a failure the clean run reports was hidden";

        // An interrupted read or write is retried, showfile's stream's
        // writes among them.
        const bool retried = (target.name == "read" || target.name == "write") && error == "EINTR";
        if (retried) {
            EXPECT_EQ(result.exit_code, clean_status) << "an interrupted call lost something: " << result.err;
        }
        // A destination whose write or close failed may still hold all of
        // the input, but the failure is told all the same.
        if (target.closes_what_was_written || (target.name == "write" && !retried)) {
            EXPECT_EQ(result.exit_code, 1) << "a failed " << target.name << " went unreported";
        }
    }

    const std::string input = random_bytes(2600);  // three chunks, the last one short
    TempDir dir;
};

TEST_F(Faults, FanoutNeverLosesDataQuietly) {
    sweep(FANOUT_PATH, {"a", "b"}, "standard input", {{"standard output", "out"}, {"a", "a"}, {"b", "b"}});
}

// A run with something to report: the message's own write is failed too,
// and whatever that write meets, the run neither hangs nor hides the rest.
TEST_F(Faults, FanoutReportingAFailureNeverLosesDataQuietly) {
    sweep(FANOUT_PATH, {"a", "missing/b", "c"}, "standard input", {{"standard output", "out"}, {"a", "a"}, {"c", "c"}},
          1);
}

TEST_F(Faults, ShowfileNeverLosesDataQuietly) { sweep(SHOWFILE_PATH, {"in"}, "in", {{"standard output", "out"}}); }

// --- Checks that cannot be made ----------------------------------------------

// A run in which standard input reads the file f, and an output would feed it.
struct FeedingRun {
    std::string name;
    const char* program;
    std::vector<std::string> args{};
    int output_flags = 0;          // standard output on f, opened so; 0: on a file of its own
    bool one_description = false;  // standard input and output one open file description on f
    bool reads_by_name = false;    // the program opens f as its input, and names it so
    friend void PrintTo(const FeedingRun& r, std::ostream* out) { *out << r.name; }
};

class FaultsInChecks : public Faults, public ::testing::WithParamInterface<FeedingRun> {
protected:
    // Runs it under strace, looking only at the calls that touch f.
    Result run_feeding(const std::vector<std::string>& options) const {
        const FeedingRun& run = GetParam();
        write_file(dir / "f", input);
        const int flags = run.one_description ? O_RDWR : O_RDONLY;
        const Descriptor in(open((dir / "f").c_str(), flags | O_CLOEXEC));
        const Descriptor out(run.one_description ? -1
                             : run.output_flags != 0
                                 ? open((dir / "f").c_str(), run.output_flags | O_CLOEXEC)
                                 : open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        Spec spec = spec_in(dir, run.program, run.args);
        spec.input = Stream::from(in.get());
        spec.output = Stream::from(run.one_description ? in.get() : out.get());
        // Where it would grow, the copy stops at the limit rather than at the end of the disk.
        spec.limits = {{RLIMIT_FSIZE, MiB}};
        spec.ignore_sigxfsz = true;
        // Named as the program names it, so that strace matches the path in
        // its calls as well as the descriptors open on it.
        std::vector<std::string> words{"-P", "f"};
        words.insert(words.end(), options.begin(), options.end());
        return traced(spec, words);
    }
};

// Every look at whether an output is the input, and every other call on the
// file, failed in turn: the input is never emptied, appended to or written
// over, and the run says what it could not do.
TEST_P(FaultsInChecks, NeverHarmTheInput) {
    const FeedingRun& run = GetParam();
    const Result clean = run_feeding({});
    EXPECT_EQ(clean.exit_code, 1) << clean.err;
    ASSERT_TRUE(same_bytes(read_file(dir / "f"), input)) << "even the clean run harmed the input";
    const std::vector<Target> calls = targets([](const Call&) { return true; });
    EXPECT_GT(calls.size(), 2U) << "too few calls on the file to be the program's";

    // The input's descriptor, and the name a message gives it.
    std::string input_fd = "0";
    const std::string input_subject = run.reads_by_name ? "f" : "standard input";
    for (const Target& target : calls) {
        if (run.reads_by_name && target.call.line.starts_with("openat(AT_FDCWD, \"f\", O_RDONLY")) {
            input_fd = std::to_string(target.call.result);
        }
    }
    const std::string program = std::filesystem::path(run.program).filename().string();
    // The line the program gives about subject.
    const auto message = [&](std::string_view subject, std::string_view reason) {
        std::string line = program;
        line.append(": ").append(subject).append(": ").append(reason).append("\n");
        return line;
    };
    const auto looks_at = [](const Call& call, const std::string& fd) {
        return call.line.starts_with("newfstatat(" + fd + ", \"\"") || call.line.starts_with("fstat(" + fd + ",") ||
               call.line.starts_with("lseek(" + fd + ", 0, SEEK_CUR)");
    };

    for (const Target& target : calls) {
        for (const std::string_view error : {"EIO", "EOVERFLOW"}) {
            std::filesystem::remove(dir / "other");
            const Result result = run_feeding({failing(target, error)});
            SCOPED_TRACE("failing " + target.call.line.substr(0, 60) + " with " + std::string(error));
            ASSERT_NE(read_file(dir / "trace").find("(INJECTED)"), std::string::npos) << "nothing was failed";
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_NE(result.err, "");
            EXPECT_TRUE(same_bytes(read_file(dir / "f"), input)) << "the input was harmed: " << result.err;

            const std::string reason = error == "EIO" ? "Input/output error" : "Value too large for defined data type";
            if (looks_at(target.call, input_fd)) {
                // Nothing can be told apart from an input that cannot be
                // looked at: the run stops before anything else is touched.
                EXPECT_EQ(result.err, message(input_subject, reason));
                EXPECT_FALSE(std::filesystem::exists(dir / "other")) << "a file was created";
                if (std::filesystem::exists(dir / "out")) {
                    EXPECT_EQ(read_file(dir / "out"), "") << "standard output";
                }
            } else if (looks_at(target.call, "1") || target.call.line.starts_with("fcntl(1, F_GETFL)")) {
                EXPECT_NE(result.err.find(message("standard output", reason)), std::string::npos) << result.err;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, FaultsInChecks,
    ::testing::Values(
        FeedingRun{.name = "FanoutNamingItsInput", .program = FANOUT_PATH, .args = {"other", "f"}},
        FeedingRun{.name = "FanoutAppendingToItsInput",
                   .program = FANOUT_PATH,
                   .args = {"other"},
                   .output_flags = O_WRONLY | O_APPEND},
        FeedingRun{.name = "FanoutSharingItsInputsPosition",
                   .program = FANOUT_PATH,
                   .args = {"other"},
                   .one_description = true},
        FeedingRun{.name = "ShowfileAppendingToItsInput",
                   .program = SHOWFILE_PATH,
                   .args = {"f"},
                   .output_flags = O_WRONLY | O_APPEND,
                   .reads_by_name = true},
        FeedingRun{.name = "ShowfileSharingItsInputsPosition", .program = SHOWFILE_PATH, .one_description = true}),
    case_name);

// A closed standard descriptor that cannot be set aside, on a socket or on
// the kind that stands in for one, stops the run at once, with one
// message, before anything is opened, created or written.
TEST_F(Faults, ClosedStandardInputThatCannotBeSetAsideStopsAtOnce) {
    for (const auto& [program, args] : {std::pair<const char*, std::vector<std::string>>{FANOUT_PATH, {"a"}},
                                        std::pair<const char*, std::vector<std::string>>{SHOWFILE_PATH, {"in"}}}) {
        const std::string name = std::filesystem::path(program).filename().string();
        SCOPED_TRACE(name);
        Spec spec = spec_in(dir, program, args);
        spec.input = Stream::closed();
        const Result result = traced(spec, {"--inject=socket,epoll_create1:error=EMFILE"});

        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, name + ": standard input: Too many open files\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir / "a")) << "a file was created";
        for (const Call& call : parse_trace(dir / "trace")) {
            EXPECT_FALSE(call.name == "openat" && call.line.find("\"" + args.front() + "\"") != std::string::npos)
                << call.line;
        }
    }
}

// A look at whether a standard descriptor is open that fails says nothing:
// a closed one is still parked, so that no file takes its number and
// receives what was meant for it (here, messages meant for standard error).
TEST_F(Faults, ClosedStandardErrorIsParkedEvenWhenTheLookAtItFails) {
    Spec spec = spec_in(dir, FANOUT_PATH, {"b", "missing/a"});
    const Descriptor in(open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    spec.input = Stream::from(in.get());
    spec.error = Stream::closed();
    const Result result = traced(spec, {"--inject=fcntl:error=EIO:when=1+"});

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(result.out, input)) << "standard output";
    EXPECT_TRUE(same_bytes(read_file(dir / "b"), input)) << "b";
}

// --- Calls that keep failing -------------------------------------------------

// Every call of one kind on one file fails the same way, for as long as it
// is retried.
struct Persistent {
    std::string name;
    const char* program;
    std::vector<std::string> args;
    std::string path;    // the calls on it are failed
    std::string inject;  // how
    std::string message;
    std::vector<std::string> whole{};  // the outputs that still get the whole input
    friend void PrintTo(const Persistent& c, std::ostream* out) { *out << c.name; }
};

class PersistentFaults : public Faults, public ::testing::WithParamInterface<Persistent> {};

TEST_P(PersistentFaults, AreReportedNotRetriedForever) {
    const Persistent& row = GetParam();
    const Result result =
        run_traced(row.program, row.args, {"-P", (dir / row.path).string(), "--inject=" + row.inject});

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, row.message);
    for (const auto& file : row.whole) EXPECT_TRUE(same_bytes(read_file(dir / file), input)) << file;
}

INSTANTIATE_TEST_SUITE_P(Calls, PersistentFaults,
                         ::testing::Values(
                             // Only a non-blocking descriptor is worth waiting on: on a blocking
                             // one, poll says "ready" at once and the retry would spin.
                             Persistent{.name = "WriteWouldBlockOnABlockingFile",
                                        .program = FANOUT_PATH,
                                        .args = {"a", "b"},
                                        .path = "a",
                                        .inject = "write:error=EAGAIN:when=1+",
                                        .message = "fanout: a: Resource temporarily unavailable\n",
                                        .whole = {"out", "b"}},
                             Persistent{.name = "ReadWouldBlockOnABlockingFile",
                                        .program = SHOWFILE_PATH,
                                        .args = {"in"},
                                        .path = "in",
                                        .inject = "read:error=EAGAIN:when=1+",
                                        .message = "showfile: in: Resource temporarily unavailable\n"},
                             // Nothing taken and no error given: taken as an I/O error.
                             Persistent{.name = "WriteTakesNothing",
                                        .program = FANOUT_PATH,
                                        .args = {"a", "b"},
                                        .path = "a",
                                        .inject = "write:retval=0:when=1+",
                                        .message = "fanout: a: Input/output error\n",
                                        .whole = {"out", "b"}}),
                         case_name);

}  // namespace
}  // namespace test
