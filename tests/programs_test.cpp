// SPDX-License-Identifier: MIT
// What holds for both programs alike: they load the C library alone, they
// lose nothing to interrupted calls or short writes, they leave the
// broken-pipe signal as they found it, they see late failures at close, and
// they meet closed or vanished standard descriptors and hostile names in the
// same way: reported, status 1, and every output that works still served.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/case_name.hpp"
#include "harness/files.hpp"
#include "harness/mounts.hpp"
#include "harness/outside_tools.hpp"
#include "harness/preload.hpp"
#include "harness/run.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/strace.hpp"
#include "harness/terminal.hpp"
#include "harness/worlds.hpp"

namespace test {
namespace {

struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> files{};  // named on the command line; each must get the input
    bool reads_named_file = false;     // a path it is given is its input, not a destination
    // What it names when standard output would feed the input, and whether
    // it copies on to its other destinations all the same.
    std::string refused_subject{};
    bool copies_past_refusal = false;
    friend void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }

    // The command line with one more path: the input it reads, or a
    // destination among its files, so that those after it must still be
    // served.
    std::vector<std::string> arguments_with(const std::string& path) const {
        if (reads_named_file) return {path};
        std::vector<std::string> arguments = files;
        arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(arguments.size() / 2), path);
        return arguments;
    }
};

Program fanout() {
    return {.name = "fanout",
            .path = FANOUT_PATH,
            .files = {"first", "second"},
            .refused_subject = "standard output",
            .copies_past_refusal = true};
}

Program showfile() {
    return {.name = "showfile", .path = SHOWFILE_PATH, .reads_named_file = true, .refused_subject = "standard input"};
}

// A row of a table, as one program meets it: one case for each program,
// named PROGRAM_ROW.
template <typename Row>
struct Both {
    std::string name;
    Program program;
    Row row;
    friend void PrintTo(const Both& c, std::ostream* out) { *out << c.name; }
};

template <typename Row>
std::vector<Both<Row>> for_both(const std::vector<Row>& rows) {
    std::vector<Both<Row>> cases;
    for (const Program& program : {fanout(), showfile()}) {
        for (const Row& row : rows) cases.push_back({std::string(program.name) + "_" + row.name, program, row});
    }
    return cases;
}

// The fixture of a table over both programs: each case in a directory of
// its own.
template <typename Row>
class ForBoth : public ::testing::TestWithParam<Both<Row>> {
protected:
    TempDir dir;
};

class Programs : public ::testing::TestWithParam<Program> {
protected:
    Spec program() const { return spec_in(dir, GetParam().path, GetParam().files); }

    TempDir dir;
};

// The C++ runtime would add most of their start-up time. What a program
// loads is read from its own dynamic section, which says the same for a
// program built for any machine.
TEST_P(Programs, LoadNoCxxRuntime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes bring the C++ runtime with them";
#endif
    if (readelf_tool.missing()) GTEST_SKIP() << readelf_tool.why_missing();
    const Result result = run(outside_memcheck(readelf_tool, {"--dynamic", GetParam().path}));

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.find("libstdc++"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libgcc_s"), std::string::npos) << result.out;
#if defined(STATIC_PROGRAMS)
    EXPECT_EQ(result.out.find("(NEEDED)"), std::string::npos) << result.out;
#else
    EXPECT_NE(result.out.find("Shared library: [libc.so"), std::string::npos) << result.out;
#endif
}

// No process can make the calls of a program without signal handlers fail
// with EINTR, so a preloaded library does it: every other read and write is
// interrupted, and every write takes at most half its bytes, showfile's
// stream's writes among them; the library reports what it did.
TEST_P(Programs, LoseNothingToInterruptedCallsOrShortWrites) {
#if defined(STATIC_PROGRAMS)
    GTEST_SKIP() << "a static program cannot have its calls replaced";
#endif
    Spec spec = program();
    preload(spec, FLAKY_IO_PATH);
    spec.environment.push_back("FLAKY_IO_REPORT=" + (dir / "flaky-io-report").string());
    const std::string input = random_bytes(100 * KiB + 7);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, input));
    for (const auto& file : GetParam().files) EXPECT_TRUE(same_bytes(read_file(dir / file), input)) << file;

    const std::string report = read_file(dir / "flaky-io-report");
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(
        report, counts, std::regex(R"(reads interrupted (\d+), writes interrupted (\d+), writes shortened (\d+))")))
        << report;
    const long reads_interrupted = std::stol(counts[1]);
    const long writes_interrupted = std::stol(counts[2]);
    const long writes_shortened = std::stol(counts[3]);
    EXPECT_GT(reads_interrupted, 0) << report;
    EXPECT_GT(writes_interrupted, 0) << report;
    EXPECT_GT(writes_shortened, 0) << report;
}

// A closed standard descriptor leads nowhere by path, not even on through
// it to somewhere else: nothing is read from or written to what lies beyond.
// Where sockets are denied, what stands in for the socket it is parked on
// refuses an ordinary user otherwise: its inode is root's.
TEST_P(Programs, ReachNothingThroughAClosedStandardDescriptor) {
    write_file(dir / "secret", "secret\n");
    std::vector<Sockets> sandboxes{Sockets::Allowed};
    if (!why_sockets_cannot_be_denied()) sandboxes.push_back(Sockets::DeniedAsForbidden);
    for (const Sockets sockets : sandboxes) {
        SCOPED_TRACE(words(sockets));
        const char* reopen_refused =
            sockets == Sockets::Allowed || geteuid() == 0 ? "No such device or address" : "Permission denied";
        for (const auto& [path, reason] : {std::pair{"/dev/stdin", reopen_refused},
                                           std::pair{"/dev/stdin/proc/self/cwd/secret", "Not a directory"}}) {
            Spec spec = spec_in(dir, GetParam().path, GetParam().arguments_with(path));
            spec.input = Stream::closed();
            spec.sockets = sockets;
            const Result result = run(spec);

            EXPECT_EQ(result.exit_code, 1) << path;
            const std::string message = std::string(GetParam().name) + ": " + path + ": " + reason + "\n";
            EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "") << path;
            EXPECT_EQ(read_file(dir / "secret"), "secret\n") << path;
        }
    }
}

// Where a sandbox denies sockets (every family, for either reason, or
// AF_UNIX alone), a closed standard descriptor is parked all the same: each
// program ends as it does where sockets may be made, whichever of the three
// was closed, its destinations and messages alike.
TEST_P(Programs, EndAsWithSocketsAllowedWhereTheyAreDenied) {
    if (const auto& why = why_sockets_cannot_be_denied()) GTEST_SKIP() << *why;
    const std::string input = random_bytes(3000);
    // showfile reads a file it is given, so that its standard input may be
    // closed beside it too.
    const std::vector<std::string> args =
        GetParam().reads_named_file ? std::vector<std::string>{"in"} : GetParam().files;
    const auto ending = [&](int closed, Sockets sockets) {
        for (const auto& file : GetParam().files) std::filesystem::remove(dir / file);
        write_file(dir / "in", input);
        Spec spec = spec_in(dir, GetParam().path, args);
        spec.sockets = sockets;
        const std::array<Stream*, 3> streams{&spec.input, &spec.output, &spec.error};
        *streams.at(static_cast<std::size_t>(closed)) = Stream::closed();
        const Result result = run(spec, input);
        std::string ended = "status " + std::to_string(result.exit_code) + ", " + std::to_string(result.out.size()) +
                            " bytes out, messages:\n" + result.err;
        for (const auto& file : GetParam().files) {
            ended += file + ": " +
                     (!std::filesystem::exists(dir / file) ? "not made"
                      : read_file(dir / file) == input     ? "the input"
                                                           : "not the input") +
                     "\n";
        }
        return ended;
    };
    // memcheck does not start with standard error closed.
    const int closable = under_memcheck() ? 2 : 3;
    for (int closed = 0; closed < closable; ++closed) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const std::string allowed = ending(closed, Sockets::Allowed);
        for (const Sockets sockets : {Sockets::DeniedAsUnsupported, Sockets::DeniedAsForbidden, Sockets::UnixDenied}) {
            EXPECT_EQ(ending(closed, sockets), allowed) << words(sockets);
        }
    }
}

// A look at a standard descriptor that fails some other way than "closed"
// tells nothing of it; the descriptor made to tell instead is let go of at
// once, so that the least descriptor limit under which every file still
// gets the input is the one it is when every look succeeds.
TEST_P(Programs, KeepNoDescriptorFromALookAtAStandardOneThatFailed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own, and under the least limits never start";
#endif
    if (const auto reason = strace_cannot_inject(GetParam().path)) GTEST_SKIP() << *reason;
    const std::string input = random_bytes(2500);
    write_file(dir / "in", input);
    const std::vector<std::string> files =
        GetParam().reads_named_file ? std::vector<std::string>{"in"} : std::vector<std::string>{"a", "b", "c", "d"};
    // Standard output is a file too, so that what showfile copies counts.
    std::vector<std::filesystem::path> outputs{dir / "out"};
    for (const auto& file : files) {
        if (file != "in") outputs.push_back(dir / file);
    }
    // The three looks are the program's first fcntl calls of its own; an
    // emulator, or the C library, may make some before them.
    (void)run(under_strace(spec_in(dir, GetParam().path, files), {"-e", "trace=fcntl"}, dir / "trace"), input);
    const std::vector<Call> calls = parse_trace(dir / "trace");
    const auto first_look = std::find_if(calls.begin(), calls.end(),
                                         [](const Call& call) { return call.line.starts_with("fcntl(0, F_GETFD)"); });
    ASSERT_NE(first_look, calls.end()) << "no look at standard input";
    const auto at = first_look - calls.begin() + 1;
    const std::string looks_made = ":when=" + std::to_string(at) + ".." + std::to_string(at + 2);
    const auto least_limit = [&](const std::string& looks) {
        // strace needs five descriptors of its own to start.
        return least_descriptor_limit(5, outputs, input, [&](rlim_t limit) {
            for (const auto& output : outputs) std::filesystem::remove(output);
            const Descriptor out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            Spec spec = under_strace(spec_in(dir, GetParam().path, files),
                                     {"-e", "trace=fcntl", "--inject=fcntl:" + looks + looks_made}, dir / "trace");
            spec.output = Stream::from(out.get());
            spec.limits = {{RLIMIT_NOFILE, limit}};
            run(spec, input);
        });
    };
    const rlim_t plain = least_limit("retval=0");
    EXPECT_LT(plain, 32U);
    EXPECT_EQ(least_limit("error=EIO"), plain) << "with every look at a standard descriptor failing";
}

// The broken-pipe signal is left as inherited, so at its default it ends
// the program as soon as it writes to a pipe nobody reads.
TEST_P(Programs, EndByTheDefaultSignalWhenTheirReaderGoesAway) {
    Spec spec = program();
    spec.output = Stream::reader_gone();
    const Result result = run(spec, random_bytes(5000));

    EXPECT_EQ(result.signal, SIGPIPE);
}

// Some file systems tell of a failed write only when the file is closed:
// the programs close what they wrote, standard output as well as the files,
// and report what the close says.
TEST_P(Programs, ReportAWriteThatFailsOnlyAtClose) {
    std::filesystem::create_directory(dir / "mnt");
    const TestFs fs(dir / "mnt", {"--fail-close"});
    if (fs.why_not()) GTEST_SKIP() << *fs.why_not();
    const std::string input = random_bytes(5000);

    // Standard output there, for both programs.
    const Descriptor output(open((dir / "mnt/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(output.is_open()) << std::strerror(errno);
    Spec spec = program();
    spec.output = Stream::from(output.get());
    const Result through_output = run(spec, input);
    EXPECT_EQ(through_output.exit_code, 1);
    EXPECT_EQ(through_output.err, std::string(GetParam().name) + ": standard output: Input/output error\n");
    for (const auto& file : GetParam().files) EXPECT_TRUE(same_bytes(read_file(dir / file), input)) << file;

    // A named file there, for the program that writes its files.
    if (GetParam().files.empty()) return;
    spec = program();
    spec.args.emplace_back("mnt/named");
    const Result through_file = run(spec, input);
    EXPECT_EQ(through_file.exit_code, 1);
    EXPECT_EQ(through_file.err, std::string(GetParam().name) + ": mnt/named: Input/output error\n");
    EXPECT_TRUE(same_bytes(through_file.out, input));
}

// A writer that pauses is waited on, not spun on: the program's time on the
// CPU is a small part of the time the copy takes.
TEST_P(Programs, WaitOnANonBlockingInputWhoseWriterPauses) {
    Spec spec = program();
    spec.nonblocking_input = true;
    const std::string input = random_bytes(128 * KiB);
    const auto started = std::chrono::steady_clock::now();
    const Result result = Process(spec).finish({.input = input, .feed = Pace{1000, 3ms}});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, input));
    for (const auto& file : GetParam().files) EXPECT_TRUE(same_bytes(read_file(dir / file), input)) << file;
    if (!under_memcheck()) {
        EXPECT_LT(result.cpu_seconds / took.count(), 0.5)
            << result.cpu_seconds << " s on the CPU in " << took.count() << " s: it spun while the writer paused";
    }
}

// Every argument is a name, whatever it looks like: showfile shows the
// file so named, not its standard input, and fanout copies its standard
// input into it. The two hold different bytes, so that taking one for the
// other shows.
TEST_P(Programs, TakeArgumentsThatLookLikeOptionsAsFileNames) {
    for (const char* name : {"-", "--help", "-n"}) {
        const std::string named = std::string("the file named ") + name + "\n";
        const std::string standard_input = std::string("standard input, not the file named ") + name + "\n";
        if (GetParam().reads_named_file) write_file(dir / name, named);
        const std::string expected = GetParam().reads_named_file ? named : standard_input;
        const Result result = run(spec_in(dir, GetParam().path, GetParam().arguments_with(name)), standard_input);

        EXPECT_EQ(result.exit_code, 0) << name;
        EXPECT_EQ(result.err, "") << name;
        EXPECT_EQ(result.out, expected) << name;
        EXPECT_EQ(read_file(dir / name), expected) << name;
    }
}

// A sparse file of just over 4 GiB, whose last bytes are `tail`, and its
// path.
std::filesystem::path past_four_gib(const TempDir& dir, const std::string& tail) {
    std::filesystem::path big = dir / "big";
    write_file(big, "");
    std::filesystem::resize_file(big, std::uintmax_t{4} * 1024 * MiB);
    const Descriptor file(open(big.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (write(file.get(), tail.data(), tail.size()) != static_cast<ssize_t>(tail.size())) {
        throw std::runtime_error("cannot write past 4 GiB");
    }
    return big;
}

// Sizes and positions past what 32 bits hold: standard input positioned
// past 4 GiB in a file larger still is looked at, read and copied exactly.
TEST_P(Programs, CopyFromPastFourGiB) {
    const std::string tail = random_bytes(5000);
    const Descriptor input(open(past_four_gib(dir, tail).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(lseek(input.get(), off_t{4} * 1024 * 1024 * 1024, SEEK_SET), off_t{4} * 1024 * 1024 * 1024);
    Spec spec = program();
    spec.input = Stream::from(input.get());
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, tail));
    for (const auto& file : GetParam().files) EXPECT_TRUE(same_bytes(read_file(dir / file), tail)) << file;
}

// The same file past 4 GiB is still told to be the input.
TEST_P(Programs, RefuseAFilePastFourGiBAsTheirOwnOutput) {
    const std::string tail = random_bytes(5000);
    const std::filesystem::path big = past_four_gib(dir, tail);
    const Descriptor input(open(big.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(lseek(input.get(), off_t{4} * 1024 * 1024 * 1024, SEEK_SET), off_t{4} * 1024 * 1024 * 1024);
    const Descriptor output(open(big.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    Spec spec = program();
    spec.input = Stream::from(input.get());
    spec.output = Stream::from(output.get());
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              std::string(GetParam().name) + ": " + GetParam().refused_subject + ": input file is output file\n");
    EXPECT_EQ(std::filesystem::file_size(big), std::uintmax_t{4} * 1024 * MiB + tail.size());
}

// Standard output on the very FIFO standard input reads would be read back
// forever: refused as such, and let go of, so that the input still ends
// once its other writers are done.
TEST_P(Programs, RefuseTheFifoTheyReadAsTheirOutput) {
    const std::string contents = random_bytes(5000);
    ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0) << std::strerror(errno);
    // Standard output is let go of even where it cannot be set aside, as
    // when no descriptor can be made to hold its place.
    const auto cannot_set_aside = strace_cannot_inject(GetParam().path);
    for (const bool set_aside_fails : {false, true}) {
        if (set_aside_fails && cannot_set_aside) break;
        SCOPED_TRACE(set_aside_fails ? "setting aside fails" : "set aside");
        const Descriptor reader(open((dir / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        Descriptor writer(open((dir / "p").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(write(writer.get(), contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        ASSERT_EQ(fcntl(reader.get(), F_SETFL, 0), 0);
        Spec spec = program();
        spec.input = Stream::from(reader.get());
        spec.output = Stream::from(writer.get());
        if (set_aside_fails) {
            spec =
                under_strace(spec, {"-e", "trace=socket,epoll_create1", "--inject=socket,epoll_create1:error=EMFILE"},
                             dir / "trace");
        }
        Process process(spec);
        writer.reset();  // the program's own standard output is the last writer
        const Result result = without_strace_notes(process.finish({.timeout = 20s}));

        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err,
                  std::string(GetParam().name) + ": " + GetParam().refused_subject + ": input file is output file\n");
        for (const auto& file : GetParam().files) EXPECT_TRUE(same_bytes(read_file(dir / file), contents)) << file;
    }
}

// Dates a file 2040-01-01, past what a 32-bit time holds. The date is set
// by an outside tool and read back through statx, whose times are 64 bits
// wide on every target, so that a build whose own time_t lost its 64 bits
// cannot wrap it to 1903 and pass.
void date_past_2038(const std::filesystem::path& path) {
    constexpr std::int64_t year_2040 = 2208988800;
    const Result touched =
        run(outside_memcheck(touch_tool, {"-m", "-d", "@" + std::to_string(year_2040), path.string()}));
    ASSERT_EQ(touched.exit_code, 0) << touched.err;
    struct statx status {};
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME, &status), 0) << std::strerror(errno);
    ASSERT_EQ(status.stx_mtime.tv_sec, year_2040) << "the file is not dated 2040";
}

// A look at a file dated past 2038 succeeds on every target, 32-bit ones
// included: such a file is read, shown or emptied like any other, whether
// it comes on standard input or by name.
TEST_P(Programs, TakeFilesDatedPast2038AsAnyOther) {
    const std::string input = random_bytes(5000);
    write_file(dir / "dated", GetParam().reads_named_file ? input : "what was there before\n");
    ASSERT_NO_FATAL_FAILURE(date_past_2038(dir / "dated"));
    write_file(dir / "in", input);
    ASSERT_NO_FATAL_FAILURE(date_past_2038(dir / "in"));
    const Descriptor in(open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    for (const bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "a dated file named" : "a dated file on standard input");
        Spec spec = by_name ? spec_in(dir, GetParam().path, GetParam().arguments_with("dated")) : program();
        spec.input = Stream::from(in.get());
        ASSERT_EQ(lseek(in.get(), 0, SEEK_SET), 0);
        const Result result = run(spec);

        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(result.out, input));
        if (GetParam().reads_named_file) continue;
        for (const auto& file : spec.args) EXPECT_TRUE(same_bytes(read_file(dir / file), input)) << file;
    }
}

// A terminal has no position to write ahead of: with standard input and
// output on the same one, as in an interactive shell, both copy as usual.
TEST_P(Programs, CopyWithInputAndOutputOnOneTerminal) {
    Terminal terminal(TerminalMode::Lines);
    Spec spec = program();
    spec.input = Stream::from(terminal.screen());
    spec.output = Stream::from(terminal.screen());
    Process process(spec);
    terminal.hand_over_screen();
    terminal.type("typed line\n");
    EXPECT_EQ(terminal.read_until("typed line\n", 10s), "typed line\n");
    terminal.type("\x04");  // ^D: the end of the input

    const Result result = process.finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    for (const auto& file : GetParam().files) EXPECT_EQ(read_file(dir / file), "typed line\n") << file;
}

// A block device is storage with a position of its own, as a regular file
// is: the same rule holds. An output that shares the input's position, or
// writes ahead of it, is refused and the device left whole; one that writes
// each chunk back on the bytes just read goes ahead.
TEST_P(Programs, JudgeABlockDeviceAsTheyJudgeAFile) {
    const std::string contents = random_bytes(64 * KiB);
    write_file(dir / "backing", contents);
    const LoopDevice loop(dir / "backing");
    if (!loop.why_not().empty()) GTEST_SKIP() << loop.why_not();
    const std::string refusal =
        std::string(GetParam().name) + ": " + GetParam().refused_subject + ": input file is output file\n";

    // A second node for the same device is the same device, under another name.
    struct stat device {};
    ASSERT_EQ(stat(loop.path().c_str(), &device), 0);
    const std::filesystem::path second_node = dir / "second-node";
    ASSERT_EQ(mknod(second_node.c_str(), S_IFBLK | 0600, device.st_rdev), 0) << std::strerror(errno);

    struct Route {
        const char* name;
        bool one_description;
        off_t output_at;
        bool refused;
        std::string output_node;
    };
    for (const Route& route : {Route{"one open file description", true, 0, true, loop.path()},
                               Route{"written ahead of the reading position", false, 4096, true, loop.path()},
                               Route{"written ahead through a second node", false, 4096, true, second_node},
                               Route{"written back in place", false, 0, false, loop.path()}}) {
        SCOPED_TRACE(route.name);
        const Descriptor in(open(loop.path().c_str(), O_RDWR | O_CLOEXEC));
        const Descriptor out(route.one_description ? -1 : open(route.output_node.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(in.is_open() && (route.one_description || out.is_open())) << std::strerror(errno);
        if (!route.one_description) {
            ASSERT_EQ(lseek(out.get(), route.output_at, SEEK_SET), route.output_at);
        }
        Spec spec = program();
        spec.input = Stream::from(in.get());
        spec.output = Stream::from(route.one_description ? in.get() : out.get());
        const Result result = Process(spec).finish({.timeout = 20s});

        EXPECT_EQ(result.exit_code, route.refused ? 1 : 0);
        EXPECT_EQ(result.err, route.refused ? refusal : "");
        std::string device(contents.size(), '\0');
        ASSERT_EQ(pread(in.get(), device.data(), device.size(), 0), static_cast<ssize_t>(device.size()));
        EXPECT_TRUE(same_bytes(device, contents)) << "the device";
    }
}

// The null device seeks but holds nothing: as both input and output, even
// appended to, it is an ordinary empty copy, as daemons are often started.
TEST_P(Programs, TakeTheNullDeviceAsBothInputAndOutput) {
    const Descriptor in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const Descriptor out(open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC));
    Spec spec = program();
    spec.input = Stream::from(in.get());
    spec.output = Stream::from(out.get());
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
}

// An empty input has nothing to lose, but it may grow once the copy has
// started: what was let be while it was empty is judged again before the
// first bytes it yields are written anywhere, against where that first
// chunk began. The program is held at its first read of it while a writer
// appends.
TEST_P(Programs, JudgeAgainAnEmptyInputThatGrowsIntoTheirOutput) {
    if (const auto reason = strace_cannot_inject(GetParam().path)) GTEST_SKIP() << *reason;
    const std::string refused = GetParam().refused_subject + ": input file is output file";
    struct Growth {
        const char* name;
        int output_flags = O_WRONLY;  // how standard output is opened on the file
        off_t output_at = 0;          // and where it starts writing
        std::size_t grown_by = 3000;
        std::vector<std::string> faults{};  // calls failed on purpose, as strace's options say
        std::string said{};                 // the message after the program's name, if any
    };
    for (const Growth& growth : {
             Growth{.name = "appended", .output_flags = O_WRONLY | O_APPEND, .said = refused},
             // Ahead of where the first read starts, even by a byte.
             Growth{.name = "written ahead of the reading position", .output_at = 1, .said = refused},
             // Each chunk lands on the very bytes it was read from, the first
             // one shorter than a whole chunk: an ordinary copy.
             Growth{.name = "written in place, by less than a chunk", .grown_by = 500},
             // The second look is the first to ask where the input is.
             Growth{.name = "looked at again in vain",
             .output_at = 1,
             .faults = {"--inject=lseek:error=EIO:when=1"},
             .said = "standard input: Input/output error"},
         }) {
        SCOPED_TRACE(growth.name);
        std::filesystem::remove(dir / "trace");
        write_file(dir / "f", "");
        const Descriptor in(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        const Descriptor out(open((dir / "f").c_str(), growth.output_flags | O_CLOEXEC));
        ASSERT_EQ(lseek(out.get(), growth.output_at, SEEK_SET), growth.output_at);
        Spec spec = program();
        spec.input = Stream::from(in.get());
        spec.output = Stream::from(out.get());
        // Where it would grow, the copy stops at the limit rather than at the end of the disk.
        spec.limits = {{RLIMIT_FSIZE, MiB}};
        spec.ignore_sigxfsz = true;
        std::vector<std::string> options{"-P", "f", "--inject=read:delay_enter=300000:when=1"};
        options.insert(options.end(), growth.faults.begin(), growth.faults.end());
        const std::string grown = random_bytes(growth.grown_by);
        const Result result = run_traced_meanwhile(spec, options, dir / "trace", "read(0, ", [&] {
            const Descriptor writer(open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_EQ(write(writer.get(), grown.data(), grown.size()), static_cast<ssize_t>(grown.size()));
        });

        const bool copied = growth.said.empty();
        EXPECT_EQ(result.exit_code, copied ? 0 : 1);
        EXPECT_EQ(result.err, copied ? "" : std::string(GetParam().name) + ": " + growth.said + "\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), grown)) << "the input";
        // A refusal of standard output alone leaves fanout copying to its files.
        const bool files_served = copied || growth.said == refused;
        for (const auto& file : GetParam().files) {
            EXPECT_TRUE(same_bytes(read_file(dir / file), files_served ? grown : "")) << file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Programs, ::testing::Values(fanout(), showfile()), case_name);

// --- Copying ------------------------------------------------------------------

struct Size {
    std::string name;
    std::size_t size;
};

std::vector<Size> sizes() {
    std::vector<Size> rows;
    for (const std::size_t size : std::initializer_list<std::size_t>{0, 1, 1023, 1024, 1025, 5000, 3 * MiB + 7}) {
        rows.push_back({std::to_string(size) + "Bytes", size});
    }
    return rows;
}

using Copies = ForBoth<Size>;

// Around the chunk size and far past it, zero bytes included: from
// standard input, and from a named file for the program that reads one.
TEST_P(Copies, EveryOutputGetsExactlyTheInput) {
    const Program& program = GetParam().program;
    const std::string input = random_bytes(GetParam().row.size);
    const Result result = run(spec_in(dir, program.path, program.files), input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, input)) << "standard output";
    for (const auto& file : program.files) EXPECT_TRUE(same_bytes(read_file(dir / file), input)) << file;

    if (!program.reads_named_file) return;
    write_file(dir / "shown", input);
    const Result named = run(spec_in(dir, program.path, {"shown"}), "standard input must not be read");
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_EQ(named.err, "");
    EXPECT_TRUE(same_bytes(named.out, input)) << "standard output, from a named file";
}

INSTANTIATE_TEST_SUITE_P(AroundTheChunkSize, Copies, ::testing::ValuesIn(for_both(sizes())), case_name);

// --- Failures both meet alike ------------------------------------------------

// What is done to the process, and what either program then says.
struct Failure {
    std::string name;
    Stream input = Stream::pipe();
    Stream output = Stream::pipe();
    Stream error = Stream::pipe();
    bool error_at_size_limit = false;  // standard error a file that can grow no more
    bool input_is_directory = false;   // standard input open on a directory, which cannot be read
    bool ignore_sigpipe = false;
    std::optional<std::string> path{};  // a path that cannot be opened, given on the command line
    std::string subject{};              // what the message names, as shown, when standard error is seen
    std::string reason{};
    bool input_arrives = true;  // false: there is nothing to copy
    std::size_t input_size = 3000;
    // The locale the environment gives: a terminal that takes UTF-8 unless a row says otherwise.
    std::vector<std::string> locale{"LC_ALL=C.UTF-8"};
};

// A name that cannot be opened, as given and as a message shows it.
Failure hostile_name(std::string name, const std::string& path, const std::string& shown,
                     std::string reason = "No such file or directory") {
    return {
        .name = std::move(name), .path = "missing/" + path, .subject = "missing/" + shown, .reason = std::move(reason)};
}

// The same row, on a terminal whose locale the environment gives so.
Failure on_terminal(std::vector<std::string> locale, Failure failure) {
    failure.locale = std::move(locale);
    return failure;
}

std::vector<Failure> failures() {
    return {
        {.name = "EmptyName", .path = "", .subject = "", .reason = "No such file or directory"},
        {.name = "MissingDirectory",
         .path = "missing/file",
         .subject = "missing/file",
         .reason = "No such file or directory"},
        // Opened, for reading, but never read.
        {.name = "Directory", .path = ".", .subject = ".", .reason = "Is a directory"},
        {.name = "DirectoryAsStandardInput",
         .input_is_directory = true,
         .subject = "standard input",
         .reason = "Is a directory",
         .input_arrives = false},
        {.name = "ClosedStandardInput",
         .input = Stream::closed(),
         .subject = "standard input",
         .reason = "Bad file descriptor",
         .input_arrives = false},
        // Reported even where there is nothing to copy.
        {.name = "ClosedStandardOutputWithNothingToCopy",
         .output = Stream::closed(),
         .subject = "standard output",
         .reason = "Bad file descriptor",
         .input_size = 0},
        // No file may take the place of a closed standard output.
        {.name = "ClosedStandardOutput",
         .output = Stream::closed(),
         .subject = "standard output",
         .reason = "Bad file descriptor"},
        // Nor may a file take their places: the first gets exactly the input,
        // and the message about the path after it does not land there.
        {.name = "ClosedStandardOutputAndError",
         .output = Stream::closed(),
         .error = Stream::closed(),
         .path = "missing/file"},
        {.name = "ClosedStandardErrorSilencesMessagesButNotTheStatus",
         .error = Stream::closed(),
         .path = "missing/file"},
        // A closed standard error is not /dev/null.
        {.name = "ClosedStandardErrorReachedByPath", .error = Stream::closed(), .path = "/dev/stderr"},
        {.name = "ReaderGoneWithTheSignalIgnored",
         .output = Stream::reader_gone(),
         .ignore_sigpipe = true,
         .subject = "standard output",
         .reason = "Broken pipe"},
        // A message that cannot be delivered costs nothing but the message.
        {.name = "ReaderOfMessagesGone", .error = Stream::reader_gone(), .path = "missing/file"},
        // Nor does the signal that a file at the size limit raises.
        {.name = "MessagesToAFileAtTheSizeLimit", .error_at_size_limit = true, .path = "missing/file"},
        hostile_name("ControlBytesAndBackslash", "no\ndir/\x1b[31m\\\t\x7f/f", R"(no\ndir/\x1b[31m\\\t\x7f/f)"),
        hostile_name("AsciiBoundaries", "\x01\x1f ~\x7f", R"(\x01\x1f ~\x7f)"),
        // C1 controls, encoded or bare, and bytes that are not UTF-8 (overlong,
        // a surrogate, past U+10FFFF, cut short) are escaped byte by byte.
        hostile_name("C1ControlsAndBrokenUtf8",
                     "\xc2\x9b[31m\xc2\x85\xc2\x80\xc2\x9f\x9b\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80/\xe6\x97",
                     R"(\xc2\x9b[31m\xc2\x85\xc2\x80\xc2\x9f\x9b\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80/\xe6\x97)"),
        // Printable UTF-8 from U+00A0 to U+10FFFF is shown as it is.
        hostile_name("PrintableUtf8", "\xc2\xa0\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf4\x8f\xbf\xbf",
                     "\xc2\xa0\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf4\x8f\xbf\xbf"),
        // Line and paragraph separators and bidirectional controls, which
        // would break or reorder the line on a terminal that honours them.
        hostile_name("LineRearrangingCodePoints",
                     "a\xe2\x80\xa8"
                     "b\xe2\x80\xae"
                     "c\xd8\x9c\xe2\x81\xa6",
                     R"(a\xe2\x80\xa8b\xe2\x80\xaec\xd8\x9c\xe2\x81\xa6)"),
        // A terminal that does not take UTF-8, as the locale says, reads 0xc3
        // 0x9b as two characters, the second its control sequence
        // introducer: every byte from 0x80 up is escaped there. LC_ALL comes
        // first, then LC_CTYPE, then LANG; an empty one is not set.
        on_terminal({"LC_ALL=C", "LANG=C.UTF-8"}, hostile_name("EightBitTerminal",
                                                               "\xc3\x9b"
                                                               "2J\xc3\xa9",
                                                               R"(\xc3\x9b2J\xc3\xa9)")),
        on_terminal({"LC_ALL=", "LC_CTYPE=de_DE.ISO-8859-1", "LANG=C.UTF-8"},
                    hostile_name("Latin1Terminal", "\xc3\xa9", R"(\xc3\xa9)")),
        on_terminal({"LC_ALL=", "LC_CTYPE=", "LANG=en_US.UTF-8"},
                    hostile_name("Utf8TerminalByLang", "\xc3\xa9", "\xc3\xa9")),
        // Longer than the buffer a message is built in.
        hostile_name("LongerThanTheMessageBuffer", std::string(5000, 'n'), std::string(5000, 'n'),
                     "File name too long"),
    };
}

using Failures = ForBoth<Failure>;

TEST_P(Failures, AreReportedAndWhatStillWorksGetsTheInput) {
    const Program& program = GetParam().program;
    const Failure& failure = GetParam().row;
    if (under_memcheck() && failure.error.kind == Stream::Kind::Closed) {
        GTEST_SKIP() << "memcheck will not start with standard error closed";
    }
    Spec spec = spec_in(dir, program.path, failure.path ? program.arguments_with(*failure.path) : program.files);
    spec.argv0 = "/some/where/renamed";  // messages name the program, not argv[0]
    spec.input = failure.input;
    spec.output = failure.output;
    spec.error = failure.error;
    spec.ignore_sigpipe = failure.ignore_sigpipe;
    spec.environment.insert(spec.environment.end(), failure.locale.begin(), failure.locale.end());
    const Descriptor directory(failure.input_is_directory ? open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                          : -1);
    if (failure.input_is_directory) spec.input = Stream::from(directory.get());
    constexpr std::size_t size_limit = 4096;
    Descriptor messages;
    if (failure.error_at_size_limit) {
        write_file(dir / "messages", std::string(size_limit, 'm'));
        messages.reset(open((dir / "messages").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        spec.error = Stream::from(messages.get());
        spec.limits = {{RLIMIT_FSIZE, size_limit}};
    }
    const std::string input = random_bytes(failure.input_size);
    const Result result = run(spec, input);

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    if (spec.error.kind == Stream::Kind::Pipe) {
        EXPECT_EQ(result.err, std::string(program.name) + ": " + failure.subject + ": " + failure.reason + "\n");
    }
    // The path, when it is the input, cannot be read: nothing arrives.
    const bool arrives = failure.input_arrives && !(program.reads_named_file && failure.path);
    const std::string delivered = arrives ? input : "";
    if (failure.output.kind == Stream::Kind::Pipe) {
        EXPECT_TRUE(same_bytes(result.out, delivered)) << "standard output";
    }
    for (const auto& file : program.files) EXPECT_TRUE(same_bytes(read_file(dir / file), delivered)) << file;
}

INSTANTIATE_TEST_SUITE_P(Both, Failures, ::testing::ValuesIn(for_both(failures())), case_name);

// --- Standard output on the file being read ----------------------------------

// Standard input reads a file that standard output writes too.
struct SameFile {
    std::string name;
    int output_flags = O_WRONLY;   // how standard output is opened on the file
    off_t input_at = 0;            // where standard input starts reading
    off_t output_at = 0;           // where standard output starts writing
    bool output_at_end = false;    // or at the end
    bool one_description = false;  // standard input and output are one open file description (<>f >&0)
    std::string contents = random_bytes(5000);
    bool refused = false;  // the output would feed the input
    // What the file holds after a copy that goes ahead, where it is not
    // what it held before.
    std::optional<std::string> after{};
};

std::vector<SameFile> same_file_rows() {
    const std::string text = random_bytes(5000, 2);
    return {
        // Appended to, the input would grow as fast as it is read.
        {.name = "Appended", .output_flags = O_WRONLY | O_APPEND, .refused = true},
        // Written ahead of the reading position, the copy reads back its output.
        {.name = "WrittenPastTheReadPosition", .output_at_end = true, .refused = true},
        // One file position for both: each write lands on what is read next.
        {.name = "OneFileDescription", .output_flags = O_RDWR, .one_description = true, .refused = true},
        {.name = "OneFileDescriptionPartWayThrough",
         .output_flags = O_RDWR,
         .input_at = 5,
         .one_description = true,
         .refused = true},
        // Nothing there to lose.
        {.name = "EmptyFileAppended", .output_flags = O_WRONLY | O_APPEND, .contents = ""},
        // Each chunk lands on the very bytes it was read from.
        {.name = "OverwrittenInPlace"},
        // Each chunk lands on bytes read before it.
        {.name = "BehindTheReadPosition", .input_at = 5, .contents = text, .after = text.substr(5) + text.substr(4995)},
    };
}

using SameFileAsInput = ForBoth<SameFile>;

TEST_P(SameFileAsInput, OutputNeverFeedsTheInput) {
    const Program& program = GetParam().program;
    const SameFile& same = GetParam().row;
    write_file(dir / "f", same.contents);
    const Descriptor output(open((dir / "f").c_str(), same.output_flags | O_CLOEXEC));
    ASSERT_TRUE(output.is_open());
    const Descriptor own_input(same.one_description ? -1 : open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    const int input = same.one_description ? output.get() : own_input.get();
    ASSERT_GE(input, 0);
    ASSERT_EQ(lseek(input, same.input_at, SEEK_SET), same.input_at);
    if (!same.one_description) {
        lseek(output.get(), same.output_at_end ? 0 : same.output_at, same.output_at_end ? SEEK_END : SEEK_SET);
    }

    Spec spec = spec_in(dir, program.path, program.files);
    spec.input = Stream::from(input);
    spec.output = Stream::from(output.get());
    // Where it would grow, the copy stops at the limit rather than at the end of the disk.
    spec.limits = {{RLIMIT_FSIZE, MiB}};
    spec.ignore_sigxfsz = true;
    const Result result = Process(spec).finish({.timeout = 20s});

    const std::string read_part = same.contents.substr(static_cast<std::size_t>(same.input_at));
    if (same.refused) {
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err,
                  std::string(program.name) + ": " + program.refused_subject + ": input file is output file\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), same.contents));
    } else {
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), same.after.value_or(same.contents)));
    }
    for (const auto& file : program.files) EXPECT_TRUE(same_bytes(read_file(dir / file), read_part)) << file;
    // A refusal that stops the copy leaves the input where it was, so that
    // whoever reads it next starts there.
    const bool stopped = same.refused && !program.copies_past_refusal;
    EXPECT_EQ(lseek(input, 0, SEEK_CUR), stopped ? same.input_at : static_cast<off_t>(same.contents.size()));
}

INSTANTIATE_TEST_SUITE_P(Both, SameFileAsInput, ::testing::ValuesIn(for_both(same_file_rows())), case_name);

// --- The harness: nothing a case starts outlives it ----------------------------

// Whatever a child starts is ended with it: killed with it when it
// overruns, strace's traced program included, and killed and told of when
// it is still there after the child ended by itself.
TEST(Harness, EndsEverythingAChildStarted) {
    const auto ended = [](std::vector<std::string> command) {
        const Spec spec = outside_memcheck(std::move(command.front()), {command.begin() + 1, command.end()});
        return Process(spec).finish({.timeout = 300ms, .overrun_fails_case = false});
    };
    const Result overran = ended({"/bin/sh", "-c", "sleep 1000 & exec sleep 1000"});
    EXPECT_EQ(overran.signal, SIGKILL);
    EXPECT_FALSE(overran.left_behind) << "killed with the child";
    EXPECT_EQ(child_processes(), 0U) << "after a child that overran";

    const Result left = ended({"/bin/sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 &"});
    EXPECT_EQ(left.exit_code, 0);
    EXPECT_TRUE(left.left_behind);
    EXPECT_EQ(child_processes(), 0U) << "after a child that left one behind";

    if (strace_tool.missing()) GTEST_SKIP() << strace_tool.why_missing();
    const Result traced = ended({std::string(strace_tool.path), "-o", "/dev/null", "sleep", "1000"});
    EXPECT_EQ(traced.signal, SIGKILL);
    EXPECT_EQ(child_processes(), 0U) << "after strace, whose traced program would run on without it";
}

}  // namespace
}  // namespace test
