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

#include <sys/resource.h>
#include <sys/types.h>

#include "harness/files.hpp"
#include "harness/sockets_denied.hpp"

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

// Starts spec and finishes it with input: the one-line form of most cases.
Result run(const Spec& spec, std::string_view input = {});

// How the input reaches the program's standard input: through the
// harness's pipe, or from the start of a regular file that holds it.
enum class InputRoute { Pipe, File };

// The route in words, for a failing case to say which it took.
inline const char* words(InputRoute route) { return route == InputRoute::File ? "from a file" : "from a pipe"; }

// The same, with the input arriving by `route`.
Result run(const Spec& spec, std::string_view input, InputRoute route);

}  // namespace test
