// SPDX-License-Identifier: MIT
#include "harness/run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/fail_system.hpp"
#include "harness/outside_tools.hpp"

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// The harness writes to children that may stop reading at any moment; such
// a write must fail with EPIPE, which feeding handles, rather than end the
// whole test run. Each child gets its disposition from its Spec instead.
void ignore_broken_pipes_in_the_harness() {
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_fails(const char* what) {
    for (const std::string_view part :
         {std::string_view("test harness: cannot "), std::string_view(what), std::string_view("\n")}) {
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, part.data(), part.size());
    }
    _exit(127);
}

// Makes `source` the child's descriptor `target`, or closes target.
void install(int target, Stream::Kind kind, int source) {
    if (kind == Stream::Kind::Closed) {
        close(target);
    } else if (source == target) {
        fcntl(target, F_SETFD, 0);
    } else if (dup2(source, target) != target) {
        child_fails("dup2");
    }
}

// Whether the harness makes the pipe behind a stream, rather than being
// handed a descriptor or nothing.
bool made_here(Stream::Kind kind) { return kind == Stream::Kind::Pipe || kind == Stream::Kind::ReaderGone; }

// Reads what is there from a non-blocking pipe end into text; false at its end.
bool drain(int fd, std::string& text, std::size_t limit = SIZE_MAX) {
    char buffer[65536];
    const std::size_t want = std::min(sizeof buffer, limit);
    const ssize_t count = read(fd, buffer, want);
    if (count > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
    return count < 0 && (errno == EAGAIN || errno == EINTR);
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

Result ended(int status, const rusage& usage, std::string out, std::string err) {
    Result result{std::move(out), std::move(err), -1, 0, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// The words of the command line: the program's own, or memcheck's around
// them. Memcheck's exit status for an error found is one no program here uses.
std::vector<std::string> command_line(const Spec& spec, bool wrapped) {
    std::vector<std::string> words;
    if (wrapped) {
        words = {std::string(valgrind_tool.path),
                 "--tool=memcheck",
                 "--quiet",
                 "--error-exitcode=99",
                 "--leak-check=full",
                 "--vgdb=no",
                 spec.program};
    } else if (!spec.empty_argv) {
        words.push_back(spec.argv0.value_or(spec.program));
    }
    if (!spec.empty_argv) words.insert(words.end(), spec.args.begin(), spec.args.end());
    return words;
}

// Pointers into strings, ending with a null one, as execve wants them.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The child's environment: the test's own, with the case's entries in place
// of any of the same name, so that each variable is there once.
std::vector<char*> environment_of(const Spec& spec) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    const auto overridden = [&](std::string_view entry) {
        return std::any_of(spec.environment.begin(), spec.environment.end(),
                           [&](const std::string& own) { return name_of(own) == name_of(entry); });
    };
    std::vector<char*> envp;
    for (const auto& entry : spec.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    return envp;
}

// Becomes the program that spec describes, by running `executable`; `ends`
// are the child's standard descriptors. Only async-signal-safe calls from
// here to the exec.
[[noreturn]] void become(const Spec& spec, const char* executable, const std::array<const Stream*, 3>& streams,
                         const std::array<int, 3>& ends, char* const* argv, char* const* envp) {
    setpgid(0, 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    if (spec.block_sigpipe) sigaddset(&blocked, SIGPIPE);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    (void)std::signal(SIGPIPE, spec.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    (void)std::signal(SIGXFSZ, spec.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    umask(spec.umask);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) child_fails("chdir");
    for (const auto& [resource, value] : spec.limits) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) child_fails("setrlimit");
    }
    if (spec.user) {
        const uid_t user = *spec.user;
        if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
            child_fails("setresuid");
        }
    }
    for (std::size_t fd = 0; fd < 3; ++fd) install(static_cast<int>(fd), streams.at(fd)->kind, ends.at(fd));
    close_range(3, ~0U, 0);
    if (!deny_sockets(spec.sockets)) child_fails("seccomp");
    execve(executable, argv, envp);
    child_fails("execve");
}

}  // namespace

bool under_memcheck() {
    const char* setting = std::getenv("MEMCHECK");
    return setting != nullptr && std::string_view(setting) == "1";
}

// Spaces out a peer's moves at its pace: whether it may move now, how long
// until it may, and how much it may move.
class Process::Schedule {
public:
    explicit Schedule(Pace pace) : pace_(std::move(pace)), step_(pace_.next()) {}

    bool due() const { return Clock::now() >= next_; }
    Clock::time_point next() const { return next_; }
    std::size_t allowance(std::size_t available) const {
        return step_.piece == 0 ? available : std::min(step_.piece, available);
    }
    void moved() {
        next_ = Clock::now() + step_.pause;
        step_ = pace_.next();
    }

private:
    Pace pace_;
    Step step_;
    Clock::time_point next_ = Clock::now();
};

Process::Process(const Spec& spec) {
    ignore_broken_pipes_in_the_harness();

    const bool wrapped = spec.memchecked && under_memcheck();
    if (wrapped && valgrind_tool.missing()) throw std::runtime_error("MEMCHECK=1, but " + valgrind_tool.why_missing());
    const std::string executable = wrapped ? std::string(valgrind_tool.path) : spec.program;
    std::vector<std::string> words = command_line(spec, wrapped);
    const std::vector<char*> argv = pointers_to(words);
    const std::vector<char*> envp = environment_of(spec);

    // The child's end of each standard descriptor: a pipe made here, owned
    // until the child has its copy, or one the test handed over.
    const std::array<const Stream*, 3> streams{&spec.input, &spec.output, &spec.error};
    const std::array<Descriptor*, 3> our_ends{&input_, &output_, &error_};
    std::array<Descriptor, 3> pipe_ends;
    std::array<int, 3> child_ends{-1, -1, -1};
    for (std::size_t fd = 0; fd < 3; ++fd) {
        if (streams[fd]->kind == Stream::Kind::HandedOver) child_ends[fd] = streams[fd]->fd;
        if (!made_here(streams[fd]->kind)) continue;
        std::array<int, 2> ends{};
        if (pipe2(ends.data(), O_CLOEXEC) != 0) fail_system("pipe2");
        Descriptor read_end(ends[0]);
        Descriptor write_end(ends[1]);
        const bool child_reads = fd == 0;
        pipe_ends[fd] = std::move(child_reads ? read_end : write_end);
        child_ends[fd] = pipe_ends[fd].get();
        if (streams[fd]->kind == Stream::Kind::ReaderGone) continue;  // our end closes here
        *our_ends[fd] = std::move(child_reads ? write_end : read_end);
        set_nonblocking(our_ends[fd]->get());
    }
    if (spec.nonblocking_input) set_nonblocking(child_ends[0]);
    if (spec.nonblocking_output) set_nonblocking(child_ends[1]);

    // Orphans of the child's own processes come here, to be waited for.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_ = fork();
    if (pid_ < 0) fail_system("fork");
    if (pid_ == 0) become(spec, executable.c_str(), streams, child_ends, argv.data(), envp.data());
    // Set on both sides, so that it holds before either goes on.
    (void)setpgid(pid_, pid_);
    group_ = pid_;
}

Process::~Process() {
    if (pid_ > 0) {
        kill(-group_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (group_ > 0) (void)end_the_group();
}

// Kills whatever of the child's process group is still there and waits for
// it: true when anything was.
bool Process::end_the_group() const {
    bool anything = false;
    const auto give_up = Clock::now() + 10s;
    for (;;) {
        while (waitpid(-group_, nullptr, WNOHANG) > 0) {
        }
        if (kill(-group_, 0) != 0 || Clock::now() >= give_up) return anything;
        anything = true;
        kill(-group_, SIGKILL);
        std::this_thread::sleep_for(1ms);
    }
}

// How the child ended, once the rest of its group has been ended too; what
// was killed with the child at its deadline does not count as left behind.
Result Process::ended_whole(int status, const rusage& usage, bool overran) {
    pid_ = -1;
    Result result = ended(status, usage, out_, err_);
    result.left_behind = end_the_group() && !overran;
    group_ = -1;
    return result;
}

void Process::send(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd ready{input_.get(), POLLOUT, 0};
        poll(&ready, 1, 1000);
        const ssize_t written = write(input_.get(), bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno != EAGAIN && errno != EINTR) {
            fail_system("write to the child");
        }
    }
}

void Process::close_input() { input_.reset(); }

std::string Process::receive(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (output_.is_open() && out_.size() < count && Clock::now() < deadline) {
        pollfd ready{output_.get(), POLLIN, 0};
        poll(&ready, 1, 10);
        if (!drain(output_.get(), out_)) output_.reset();
    }
    return out_;
}

Result Process::finish(const Finish& how) {
    const auto deadline = Clock::now() + how.timeout;
    std::string_view input = how.input;
    Schedule feeding(how.feed);
    Schedule draining(how.drain);

    while (input_.is_open() || output_.is_open() || error_.is_open()) {
        if (Clock::now() >= deadline) {
            kill_for_overrunning(how);
            break;
        }
        if (input.empty() && !how.keep_input_open) close_input();

        const bool may_feed = input_.is_open() && !input.empty() && feeding.due();
        const bool may_drain = output_.is_open() && draining.due();
        wait_for_pipes(may_feed, may_drain, next_look(!input.empty(), feeding, draining));
        if (may_feed) feed_piece(input, feeding);
        if (may_drain) drain_piece(draining);
        if (error_.is_open() && !drain(error_.get(), err_)) error_.reset();
        if (auto result = exited()) return *std::move(result);
    }
    close_input();
    return reap(how, deadline);
}

// Waits for the child's end with no pipe of the harness's left to watch:
// the deadline still holds.
Result Process::reap(const Finish& how, Clock::time_point deadline) {
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() >= deadline) {
            kill_for_overrunning(how);
            wait4(pid_, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ended_whole(status, usage, overran_);
}

// When to look at the pipes again at the latest: when a peer held back by
// its pace may move next, and soon where only the child's exit can tell.
Clock::time_point Process::next_look(bool more_to_feed, const Schedule& feeding, const Schedule& draining) const {
    auto next = Clock::now() + 50ms;
    if (input_.is_open() && more_to_feed && !feeding.due()) next = std::min(next, feeding.next());
    if (output_.is_open() && !draining.due()) next = std::min(next, draining.next());
    if (!output_.is_open() && !error_.is_open()) next = std::min(next, Clock::now() + 1ms);
    return next;
}

// With no pipe of ours on its output, only its exit tells the end: how it
// ended, once it has.
// A child still running at the deadline is killed, and the case fails
// unless its caller judges that itself.
void Process::kill_for_overrunning(const Finish& how) {
    if (how.overrun_fails_case) {
        ADD_FAILURE() << "the child was still running after " << how.timeout.count() << " ms; killed";
    }
    kill(-group_, SIGKILL);
    overran_ = true;
}

bool Process::has_ended() const {
    siginfo_t info{};
    return pid_ < 0 ||
           (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
}

std::optional<Result> Process::exited() {
    if (output_.is_open() || error_.is_open()) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, WNOHANG, &usage) != pid_) return std::nullopt;
    close_input();
    return ended_whole(status, usage, false);
}

// Waits for the pipes that may move now, or until next_step.
void Process::wait_for_pipes(bool may_feed, bool may_drain, Clock::time_point next_step) const {
    std::array<pollfd, 3> watched{};
    nfds_t count = 0;
    if (may_feed) watched.at(count++) = {input_.get(), POLLOUT, 0};
    if (may_drain) watched.at(count++) = {output_.get(), POLLIN, 0};
    if (error_.is_open()) watched.at(count++) = {error_.get(), POLLIN, 0};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_step - Clock::now());
    poll(watched.data(), count, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
}

void Process::feed_piece(std::string_view& input, Schedule& feeding) {
    const ssize_t written = write(input_.get(), input.data(), feeding.allowance(input.size()));
    if (written > 0) {
        input.remove_prefix(static_cast<std::size_t>(written));
        feeding.moved();
    } else if (written < 0 && errno == EPIPE) {
        input = {};  // the child has stopped reading
    }
}

void Process::drain_piece(Schedule& draining) {
    const std::size_t before = out_.size();
    if (!drain(output_.get(), out_, draining.allowance(SIZE_MAX))) output_.reset();
    if (out_.size() > before) draining.moved();
}

rlim_t least_descriptor_limit(rlim_t from, const std::vector<std::filesystem::path>& files, const std::string& input,
                              const std::function<void(rlim_t)>& run_under) {
    constexpr rlim_t most = 64;
    for (rlim_t limit = from; limit < most; ++limit) {
        run_under(limit);
        const bool all = std::all_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
            return std::filesystem::exists(file) && read_file(file) == input;
        });
        if (all) return limit;
    }
    return most;
}

std::size_t child_processes() {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) ++count;
    }
    return count;
}

Result run(const Spec& spec, std::string_view input) { return Process(spec).finish({.input = input}); }

Result run(const Spec& spec, std::string_view input, InputRoute route) {
    if (route == InputRoute::Pipe) return run(spec, input);
    const TempDir elsewhere;
    write_file(elsewhere / "input", input);
    const Descriptor file(open((elsewhere / "input").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) fail_system("open");
    Spec from_file = spec;
    from_file.input = Stream::from(file.get());
    return run(from_file);
}
}  // namespace test
