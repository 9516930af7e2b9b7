// SPDX-License-Identifier: MIT
// Runs a program as its own process, with the conditions a test case needs
// (standard descriptors, umask, signal dispositions, resource limits, pace of
// its peers), and returns what a user would see: bytes out, error text and
// how it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include "sockets_denied.hpp"

namespace test {

using namespace std::chrono_literals;

// Where one of the child's standard descriptors comes from.
struct Stream {
    enum class Kind { Pipe, Closed, HandedOver, ReaderGone };
    Kind kind = Kind::Pipe;
    int fd = -1;  // HandedOver: the test's own descriptor, given to the child as is

    static Stream pipe() { return {}; }
    static Stream closed() { return {Kind::Closed, -1}; }
    static Stream from(int fd) { return {Kind::HandedOver, fd}; }
    // An output pipe whose reader has already gone: writing to it raises
    // SIGPIPE, or fails with EPIPE where that signal is ignored.
    static Stream reader_gone() { return {Kind::ReaderGone, -1}; }
};

// One move of a peer: at most `piece` bytes (0: no limit), then a wait.
struct Step {
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};
};

// How a peer moves: a slow writer on the child's input or a slow reader of
// its output. Its steps are taken in turn, round and round; with none, it
// moves as fast as the pipe allows.
class Pace {
public:
    Pace() = default;
    Pace(std::size_t piece, std::chrono::milliseconds pause) : steps_{{piece, pause}} {}
    explicit Pace(std::vector<Step> steps) : steps_(std::move(steps)) {}

    Step next() { return steps_.empty() ? Step{} : steps_[taken_++ % steps_.size()]; }

private:
    std::vector<Step> steps_;
    std::size_t taken_ = 0;
};

struct Spec {
    std::string program;
    std::vector<std::string> args;         // after argv[0]
    std::optional<std::string> argv0;      // default: the program's path
    bool empty_argv = false;               // start with argc 0
    std::filesystem::path cwd;             // empty: the test's own
    std::vector<std::string> environment;  // NAME=VALUE, added to the test's own
    mode_t umask = 022;
    bool ignore_sigpipe = false;
    bool block_sigpipe = false;  // held back from the start, its disposition left at the default
    bool ignore_sigxfsz = false;
    std::vector<std::pair<int, rlim_t>> limits;  // resource, soft = hard value
    // Another user to run as, with the group of the same number and no
    // others: root only.
    std::optional<uid_t> user;
    Sockets sockets = Sockets::Allowed;  // a sandbox's filter, installed just before the exec
    Stream input = Stream::pipe();
    Stream output = Stream::pipe();
    Stream error = Stream::pipe();
    bool nonblocking_input = false;   // the child's end of its input pipe
    bool nonblocking_output = false;  // the child's end of its output pipe
    // Runs under memcheck when the suite does (MEMCHECK=1): true for the
    // programs under test, false for outside tools such as ldd or strace.
    bool memchecked = true;
};

// True when the suite runs every program under memcheck: MEMCHECK=1.
bool under_memcheck();

struct Result {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    double cpu_seconds = 0;  // user and system time the child used
    // Some process the child started was still there once the child had
    // ended: it was killed then, with all else of the child's.
    bool left_behind = false;
};

// A descriptor of the harness's own, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// How Process::finish runs the child to its end.
struct Finish {
    std::string_view input{};                 // fed to the child, then its input is closed
    Pace feed{};                              // the pace of the writer of that input
    Pace drain{};                             // the pace of the reader of the child's output
    bool keep_input_open = false;             // only the child giving up can end the run
    std::chrono::milliseconds timeout = 60s;  // then the child is killed (SIGKILL) and the case fails
    bool overrun_fails_case = true;           // false: the caller judges a child killed at the timeout
};

// A child and everything it starts (the program strace traces, say) make
// one process group of its own, which is ended as one: killed whole when
// the child overruns or the Process goes, and emptied of whatever is still
// there once the child has ended. The test process takes in what the
// child's own processes leave without a parent, so that each is waited for.
class Process {
public:
    explicit Process(const Spec& spec);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Writes all of bytes to the child's input pipe.
    void send(std::string_view bytes);
    void close_input();
    // Reads the child's output until it holds at least `count` bytes, the
    // output ends, or `timeout` passes; returns all output read so far.
    std::string receive(std::size_t count, std::chrono::milliseconds timeout);

    // Feeds input, drains output and errors at the paces asked, and waits
    // for the end.
    Result finish(const Finish& how = {});

    // Whether the child has ended, leaving it to finish to collect.
    bool has_ended() const;
    // The child's process ID: valid until finish collects it.
    pid_t pid() const { return pid_; }

private:
    class Schedule;
    std::chrono::steady_clock::time_point next_look(bool more_to_feed, const Schedule& feeding,
                                                    const Schedule& draining) const;
    std::optional<Result> exited();
    Result reap(const Finish& how, std::chrono::steady_clock::time_point deadline);
    void kill_for_overrunning(const Finish& how);
    void wait_for_pipes(bool may_feed, bool may_drain, std::chrono::steady_clock::time_point next_step) const;
    void feed_piece(std::string_view& input, Schedule& feeding);
    void drain_piece(Schedule& draining);
    bool end_the_group() const;
    Result ended_whole(int status, const rusage& usage, bool overran);

    pid_t pid_ = -1;
    pid_t group_ = -1;  // the child's process group, which outlives its reaping
    bool overran_ = false;
    Descriptor input_;  // our ends of the pipes, where there are any
    Descriptor output_;
    Descriptor error_;
    std::string out_;
    std::string err_;
};

// The least descriptor limit, from `from` up to 64, under which a run that
// `run_under` makes with that limit leaves every one of `files` holding
// `input`; 64 where none does.
rlim_t least_descriptor_limit(rlim_t from, const std::vector<std::filesystem::path>& files, const std::string& input,
                              const std::function<void(rlim_t)>& run_under);

// How many processes this test process has started, or taken in as orphans
// of its children's, that are still there, waited for or not.
std::size_t child_processes();

// Loads library into the program ahead of all others, to stand in for some
// of the C library's calls. A static program ignores it.
void preload(Spec& spec, const std::string& library);

// The LD_PRELOAD=... entry of spec's environment, or its end where none is.
std::vector<std::string>::iterator preload_list(Spec& spec);

// Starts spec and finishes it with input: the one-line form of most cases.
Result run(const Spec& spec, std::string_view input = {});

// How the input reaches the program's standard input: through the
// harness's pipe, or from the start of a regular file that holds it.
enum class InputRoute { Pipe, File };

// The route in words, for a failing case to say which it took.
inline const char* words(InputRoute route) { return route == InputRoute::File ? "from a file" : "from a pipe"; }

// The same, with the input arriving by `route`.
Result run(const Spec& spec, std::string_view input, InputRoute route);

// A fresh directory, removed with everything in it at the end of the case.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// An outside tool the build looked for: its path, empty where it is
// missing, and the Debian package that brings it.
struct OutsideTool {
    std::string_view path;
    std::string_view package;

    bool missing() const { return path.empty(); }
    std::string why_missing() const {
        return std::string(package) + " is not installed (apt-get install " + std::string(package) + ")";
    }
};

inline constexpr OutsideTool strace_tool{STRACE_PATH, "strace"};
inline constexpr OutsideTool valgrind_tool{VALGRIND_PATH, "valgrind"};
inline constexpr OutsideTool readelf_tool{READELF_PATH, "binutils"};
inline constexpr OutsideTool dpkg_deb_tool{DPKG_DEB_PATH, "dpkg"};
inline constexpr OutsideTool dpkg_architecture_tool{DPKG_ARCHITECTURE_PATH, "dpkg-dev"};
inline constexpr OutsideTool lintian_tool{LINTIAN_PATH, "lintian"};
inline constexpr OutsideTool tar_tool{TAR_PATH, "tar"};
inline constexpr OutsideTool chroot_tool{CHROOT_PATH, "coreutils"};
inline constexpr OutsideTool unshare_tool{UNSHARE_PATH, "util-linux"};
inline constexpr OutsideTool touch_tool{TOUCH_PATH, "coreutils"};
// The tests' own file system, built only where libfuse3 is there to build it.
inline constexpr OutsideTool test_fs_tool{TEST_FS_PATH, "libfuse3-dev fuse3"};

// An outside tool the tests call on: never run under memcheck, whatever
// the suite does.
Spec outside_memcheck(std::string path, std::vector<std::string> args);
Spec outside_memcheck(const OutsideTool& outside, std::vector<std::string> args);

// Runs program with args inside dir: where the files a case names live.
Spec spec_in(const TempDir& dir, std::string program, std::vector<std::string> args = {});

// spec run in a mount namespace of its own, in which /proc is an empty
// directory: its descriptors cannot be opened again by their entries there.
// Or, as a sandbox may have it, a stranger's file system is there, whose
// self/fd holds files of its own named 0 to 63, which lead to none of the
// program's descriptors. What mounts it reads and writes nothing of spec's.
// Root only; never under memcheck.
Spec without_proc(Spec spec, bool strangers_self_fd = false);

// Why a run of fanout without_proc did not get as far as the program;
// empty when it did.
std::optional<std::string> why_not_without_proc(const Result& result);

// spec run in a mount namespace of its own whose root directory is spec's
// working directory, where it starts: a name such as "/f" there is one of
// the case's files. Every directory right under the machine's root is
// mounted again at its own name there, with what is mounted below it, and
// every symbolic link there made again, so that every other path leads
// where it did. Root only; never under memcheck.
Spec in_a_root_of_its_own(Spec spec);

// spec run as nobody (65534) instead, who is given `world` and everything in
// it that is root's: the bits then count as they do for any user. The
// program starts in `world`, which it enters before it takes nobody's ids,
// from a copy of its own there named relative to it, so that nobody need
// reach anything above: neither the build nor a temporary directory that
// is its owner's alone. Its own temporary files (memcheck's) go in `world`
// too, named from there. Root only.
void as_nobody_in(Spec& spec, const std::filesystem::path& world);

// spec run as nobody (65534) in a user namespace of its own, which maps the
// caller's ids to nobody's and no others: a file of any other owner shows
// there as the overflow id's, which is nobody's too. Never under memcheck.
Spec in_a_user_namespace(Spec spec);

std::string read_file(const std::filesystem::path& path);

// A new FIFO at path that holds `contents` with no writer left, and a
// reader of it, which sees them and then the end; the reader is left
// non-blocking where asked. Contents must fit the pipe's buffer.
Descriptor fifo_holding(const std::filesystem::path& path, std::string_view contents, bool nonblocking = false);

// Whether actual holds exactly the bytes expected; when not, it tells both
// sizes, the first offset where they differ and the bytes around it.
//   EXPECT_TRUE(same_bytes(result.out, input)) << "standard output";
::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected);
void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
mode_t permissions_of(const std::filesystem::path& path);

// Names each case of a parameterized test after the `name` of its row.
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// Unmounts a file system when the case ends, however it ends.
class Unmount {
public:
    explicit Unmount(std::filesystem::path mountpoint) : at_(std::move(mountpoint)) {}
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;
    ~Unmount();

private:
    std::filesystem::path at_;
};

// Sets a setting of the whole machine, a file under /proc/sys, for as long
// as it lives, and then puts back what it found. No other test, of this run
// of the suite or of another one on the machine, may see the change or make
// one meanwhile: each takes the one lock they all know, a file that only
// root can make, and holds it until its setting is put back. Until then
// the lock's file notes what was found, so that where a run was killed
// first, the next to take the lock puts it back. Root only.
class KernelSetting {
public:
    KernelSetting(std::filesystem::path path, std::string_view value);
    ~KernelSetting();
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    // Why the setting could not be made; empty when it is.
    const std::optional<std::string>& why_not() const { return why_not_; }

    // Where something outside the suite, which does not take the lock,
    // changed the setting since it was made, that in words; the setting is
    // then made again, for a case run once more. Empty where it holds.
    std::optional<std::string> changed_meanwhile();

    // How many runs in a row may find the setting changed meanwhile before
    // a test gives up on it.
    static constexpr int runs_while_changed = 3;

    // Makes `attempt` again while the setting is found changed after it,
    // up to runs_while_changed times: the words of the last change, where
    // every run found one.
    std::optional<std::string> held_through(const std::function<void()>& attempt);

private:
    // Takes the lock and makes the setting: why not, where it could not.
    std::optional<std::string> take(std::string_view value);

    Descriptor lock_;
    std::filesystem::path path_;
    std::string value_;
    std::string before_;
    std::optional<std::string> why_not_;
};

// What a run found of a machine setting that something outside the suite
// changed while it ran: "fs.protected_regular was changed while the case
// ran, by something outside the suite: 1, not 0".
std::string changed_by_another(const std::filesystem::path& setting, std::string_view now, std::string_view was);

// The tests' own FUSE file system, mounted at `mountpoint` with the faults
// asked for (`--fail-close`, `--fail-truncate`, `--stale-size`,
// `--short-writes`, `--interrupted-writes`, `--write-once`) and served until `finish`, or
// the end of the case, unmounts it. It serves the files `mountpoint` held,
// and `finish` leaves them there as they then are.
class TestFs {
public:
    TestFs(std::filesystem::path mountpoint, std::vector<std::string> faults);
    TestFs(const TestFs&) = delete;
    TestFs& operator=(const TestFs&) = delete;
    ~TestFs();

    // Why it does not serve here, where it does not.
    const std::optional<std::string>& why_not() const { return why_not_; }
    // Unmounts it and waits until its files are left where it served them:
    // then each file's true size, "PATH SIZE" a line.
    std::string finish();

private:
    std::filesystem::path at_;
    std::optional<Process> server_;
    std::optional<std::string> why_not_;
};

// A loop device on a file of the test's own, detached when the case ends.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& backing);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Why no loop device could be made here; empty when one was.
    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return path_; }
    // Passes what was written to the device on to its file.
    void flush() const;

private:
    void fail(const std::string& what);

    std::string path_;
    Descriptor device_;
    bool attached_ = false;
    std::string why_not_;
};

// How a pseudo-terminal takes what is typed: byte by byte, or line by line
// with ^D ending the input. Either way it echoes nothing and passes the
// program's output on unchanged.
enum class TerminalMode { Raw, Lines };

// A pseudo-terminal: the program reads and writes its `screen`, the test
// types and reads at its other end, and closing that end hangs it up.
class Terminal {
public:
    explicit Terminal(TerminalMode mode = TerminalMode::Raw);

    int screen() const { return screen_.get(); }
    int other_end() const { return other_end_.get(); }
    // The program holds the screen now: the test lets go of its own.
    void hand_over_screen() { screen_.reset(); }

    void type(std::string_view keys) const;
    // Everything that has arrived once it holds `wanted`, or once a wait of
    // `patience` brings nothing more.
    std::string read_until(std::string_view wanted, std::chrono::milliseconds patience = 2s);
    // Everything that arrives until no one holds the screen any more.
    std::string read_to_the_end();
    void hang_up() { other_end_.reset(); }

private:
    Descriptor other_end_;
    Descriptor screen_;
    std::string seen_;
};

// Reproducible random bytes, with zero bytes scattered through them.
std::string random_bytes(std::size_t size, unsigned seed = 1);

}  // namespace test
