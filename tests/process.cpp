// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_system(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void set_nonblocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail_system("fcntl");
}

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

void Descriptor::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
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

std::vector<std::string>::iterator preload_list(Spec& spec) {
    return std::ranges::find_if(spec.environment,
                                [](const std::string& variable) { return variable.starts_with("LD_PRELOAD="); });
}

void preload(Spec& spec, const std::string& library) {
    // Libraries preloaded together are one list, the first given first.
    const auto listed = preload_list(spec);
    if (listed != spec.environment.end()) {
        *listed += " " + library;
        return;
    }
    spec.environment.emplace_back("LD_PRELOAD=" + library);
    // A sanitized program wants its runtime first; the preloaded calls still
    // reach it, just one step later.
    spec.environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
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

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "program-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail_system("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Terminal::Terminal(TerminalMode mode) : other_end_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!other_end_.is_open() || grantpt(other_end_.get()) != 0 || unlockpt(other_end_.get()) != 0) {
        fail_system("posix_openpt");
    }
    screen_.reset(open(ptsname(other_end_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!screen_.is_open() || tcgetattr(screen_.get(), &settings) != 0) fail_system("tcgetattr");
    cfmakeraw(&settings);
    if (mode == TerminalMode::Lines) settings.c_lflag |= ICANON;
    if (tcsetattr(screen_.get(), TCSANOW, &settings) != 0) fail_system("tcsetattr");
}

void Terminal::type(std::string_view keys) const {
    if (write(other_end_.get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) fail_system("write");
}

std::string Terminal::read_until(std::string_view wanted, std::chrono::milliseconds patience) {
    std::array<char, 4096> buffer{};
    pollfd ready{other_end_.get(), POLLIN, 0};
    while (seen_.find(wanted) == std::string::npos && poll(&ready, 1, static_cast<int>(patience.count())) == 1) {
        const ssize_t count = read(other_end_.get(), buffer.data(), buffer.size());
        if (count <= 0) break;
        seen_.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return seen_;
}

std::string Terminal::read_to_the_end() {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = read(other_end_.get(), buffer.data(), buffer.size());
        if (count > 0) {
            seen_.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return seen_;  // EIO: the last holder of the screen let it go
        }
    }
}

Spec outside_memcheck(std::string path, std::vector<std::string> args) {
    Spec spec;
    spec.program = std::move(path);
    spec.args = std::move(args);
    spec.memchecked = false;
    return spec;
}

Spec outside_memcheck(const OutsideTool& outside, std::vector<std::string> args) {
    return outside_memcheck(std::string(outside.path), std::move(args));
}

Spec spec_in(const TempDir& dir, std::string program, std::vector<std::string> args) {
    Spec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.cwd = dir.path();
    return spec;
}

namespace {

// spec's program and arguments as the last words of a tool that runs them.
Spec wrapped_in(const OutsideTool& tool, std::vector<std::string> words, Spec spec) {
    words.push_back(spec.program);
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    spec.program = std::string(tool.path);
    spec.args = std::move(words);
    spec.memchecked = false;
    return spec;
}

}  // namespace

Spec without_proc(Spec spec, bool strangers_self_fd) {
    const std::string hide = "mount -t tmpfs none /proc </dev/null >/dev/null";
    const std::string fill =
        " && (mkdir -p /proc/self/fd && n=0 && while [ $n -lt 64 ]; do : >/proc/self/fd/$n; "
        "n=$((n + 1)); done) </dev/null >/dev/null";
    return wrapped_in(unshare_tool,
                      {"--mount", "--propagation", "private", "sh", "-c",
                       hide + (strangers_self_fd ? fill : "") + R"( && exec "$0" "$@")"},
                      std::move(spec));
}

Spec in_a_root_of_its_own(Spec spec) {
    const std::string mirror =
        "for entry in /*; do name=${entry#/}; "
        "if [ -L \"$entry\" ]; then ln -s \"$(readlink \"$entry\")\" \"$name\" || exit; "
        "elif [ -d \"$entry\" ]; then mkdir \"$name\" && mount --rbind \"$entry\" \"$name\" || exit; fi; "
        "done </dev/null >/dev/null";
    return wrapped_in(unshare_tool,
                      {"--mount", "--propagation", "private", "sh", "-c",
                       mirror + " && exec " + std::string(chroot_tool.path) + R"( . "$0" "$@")"},
                      std::move(spec));
}

std::optional<std::string> why_not_without_proc(const Result& result) {
    if (unshare_tool.missing()) return unshare_tool.why_missing();
    if (result.exit_code != 0 && !result.err.starts_with("fanout:")) {
        return "cannot hide /proc in a mount namespace of its own: " + result.err;
    }
    return std::nullopt;
}

void as_nobody_in(Spec& spec, const std::filesystem::path& world) {
    constexpr uid_t nobody = 65534;
    const std::filesystem::path program = std::filesystem::path(spec.program).filename();
    std::filesystem::copy_file(spec.program, world / program, std::filesystem::copy_options::overwrite_existing);
    spec.program = (std::filesystem::path(".") / program).string();
    spec.cwd = world;
    spec.environment.emplace_back("TMPDIR=.");
    spec.user = nobody;
    const auto give = [](const std::filesystem::path& path) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || (status.st_uid == 0 && lchown(path.c_str(), nobody, nobody) != 0)) {
            throw std::runtime_error("cannot give " + path.string() + " to nobody: " + std::strerror(errno));
        }
    };
    give(world);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world)) give(entry.path());
}

Spec in_a_user_namespace(Spec spec) {
    return wrapped_in(unshare_tool, {"--user", "--map-user=65534", "--map-group=65534"}, std::move(spec));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // In one piece: the stress tests read many files of a few MiB.
    std::ostringstream contents;
    contents << in.rdbuf();
    return std::move(contents).str();
}

namespace {

// Up to `width` bytes of text from `from` on, printable ASCII as it is and
// anything else as \xHH.
std::string shown(std::string_view text, std::size_t from, std::size_t width) {
    std::string out;
    for (const char c : text.substr(std::min(from, text.size()), width)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            constexpr std::string_view hex = "0123456789abcdef";
            out += {'\\', 'x', hex[byte >> 4U], hex[byte & 0xfU]};
        }
    }
    return out;
}

}  // namespace

::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(differ.first - actual.begin());
    constexpr std::size_t before = 8;
    constexpr std::size_t width = 24;
    const std::size_t from = at > before ? at - before : 0;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected; first difference at offset " << at
                                         << "\n  actual   from offset " << from << ": " << shown(actual, from, width)
                                         << "\n  expected from offset " << from << ": " << shown(expected, from, width);
}

Descriptor fifo_holding(const std::filesystem::path& path, std::string_view contents, bool nonblocking) {
    if (mkfifo(path.c_str(), 0644) != 0) fail_system("mkfifo");
    Descriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const Descriptor writer(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!reader.is_open() || !writer.is_open()) fail_system("open a FIFO");
    if (write(writer.get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        fail_system("fill a FIFO");
    }
    if (!nonblocking) fcntl(reader.get(), F_SETFL, 0);
    return reader;
}

void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    if (chmod(path.c_str(), mode) != 0) fail_system("chmod");
}

mode_t permissions_of(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) fail_system("stat");
    return status.st_mode & 07777;
}

Unmount::~Unmount() { umount2(at_.c_str(), MNT_DETACH); }

namespace {

// The lock every run of the suite on this machine takes to change one of
// its settings: where only root may make a file, and outside any temporary
// directory, which may be one run's own.
constexpr const char* machine_settings_lock = "/run/fanout-showfile-tests-machine-settings.lock";

// Writes value over the setting at path: false, with errno set, where it
// was not taken whole.
bool write_setting(const std::filesystem::path& path, std::string_view value) {
    const Descriptor setting(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!setting.is_open()) return false;
    const ssize_t written = write(setting.get(), value.data(), value.size());
    if (written < 0) return false;
    if (static_cast<std::size_t>(written) == value.size()) return true;
    errno = EIO;
    return false;
}

// The note a holder of the lock leaves while its setting is changed: the
// setting's path on the first line, what it was after it.
std::string note_of(const std::filesystem::path& path, std::string_view before) {
    return path.string() + "\n" + std::string(before);
}

// What the lock's file holds.
std::string contents_of(const Descriptor& file) {
    std::string contents;
    std::array<char, 4096> chunk{};
    for (ssize_t got = 0;
         (got = pread(file.get(), chunk.data(), chunk.size(), static_cast<off_t>(contents.size()))) != 0;) {
        if (got < 0) fail_system("pread");
        contents.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return contents;
}

}  // namespace

KernelSetting::KernelSetting(std::filesystem::path path, std::string_view value)
    : path_(std::move(path)), value_(value) {
    why_not_ = take(value);
}

std::string changed_by_another(const std::filesystem::path& setting, std::string_view now, std::string_view was) {
    // /proc/sys/fs/protected_regular is fs.protected_regular.
    std::string name = setting.lexically_relative("/proc/sys").string();
    std::ranges::replace(name, '/', '.');
    return name + " was changed while the case ran, by something outside the suite: " + std::string(now) + ", not " +
           std::string(was);
}

std::optional<std::string> KernelSetting::changed_meanwhile() {
    if (why_not_) return std::nullopt;
    std::string now = read_file(path_);
    while (now.ends_with('\n')) now.pop_back();
    if (now == value_) return std::nullopt;
    (void)write_setting(path_, value_);
    return changed_by_another(path_, now, value_);
}

std::optional<std::string> KernelSetting::held_through(const std::function<void()>& attempt) {
    std::optional<std::string> changed;
    for (int runs = 0; runs < runs_while_changed && (runs == 0 || changed); ++runs) {
        attempt();
        changed = changed_meanwhile();
    }
    return changed;
}

std::optional<std::string> KernelSetting::take(std::string_view value) {
    const auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    const std::string lock = machine_settings_lock;
    lock_.reset(open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_.is_open()) return failed("cannot open the lock " + lock);
    while (flock(lock_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return failed("cannot take the lock " + lock);
    }
    // A run killed while it held the lock left a setting changed: what it
    // found goes back first.
    const std::string left = contents_of(lock_);
    if (const std::size_t end = left.find('\n'); end != std::string::npos) {
        if (!write_setting(left.substr(0, end), std::string_view(left).substr(end + 1))) {
            return failed("cannot put back " + left.substr(0, end) + ", left changed by a run that was killed");
        }
        if (ftruncate(lock_.get(), 0) != 0) return failed("cannot empty " + lock);
    }
    try {
        before_ = read_file(path_);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    const std::string note = note_of(path_, before_);
    if (pwrite(lock_.get(), note.data(), note.size(), 0) != static_cast<ssize_t>(note.size())) {
        return failed("cannot note the setting in " + lock);
    }
    if (!write_setting(path_, value)) {
        const std::string why = failed("cannot write " + path_.string());
        (void)ftruncate(lock_.get(), 0);
        return why;
    }
    return std::nullopt;
}

KernelSetting::~KernelSetting() {
    if (why_not_ || !write_setting(path_, before_)) return;  // the note stays, for the next run to put back
    (void)ftruncate(lock_.get(), 0);
}

TestFs::TestFs(std::filesystem::path mountpoint, std::vector<std::string> faults) : at_(std::move(mountpoint)) {
    if (test_fs_tool.missing()) {
        why_not_ = test_fs_tool.why_missing();
        return;
    }
    faults.push_back(at_.string());
    server_.emplace(outside_memcheck(test_fs_tool, std::move(faults)));
    if (server_->receive(6, 10s) == "ready\n") return;
    // A server that mounted but cannot serve is let go of, and stopped.
    umount2(at_.c_str(), MNT_DETACH);
    std::string said = server_->finish({.timeout = 2s, .overrun_fails_case = false}).err;
    while (said.ends_with('\n')) said.pop_back();
    why_not_ = "no FUSE file system can be mounted here: " + said;
#if defined(EMULATOR) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    *why_not_ +=
        " (under qemu-user, a big-endian server reads FUSE's messages in the kernel's byte order, which "
        "qemu does not translate)";
#endif
    server_.reset();
}

TestFs::~TestFs() {
    if (server_) umount2(at_.c_str(), MNT_DETACH);
}

std::string TestFs::finish() {
    if (!server_) return {};
    umount2(at_.c_str(), MNT_DETACH);
    std::string sizes = server_->finish().out;
    server_.reset();
    return sizes.starts_with("ready\n") ? sizes.substr(6) : sizes;
}

LoopDevice::LoopDevice(const std::filesystem::path& backing) {
    const Descriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const Descriptor file(open(backing.c_str(), O_RDWR | O_CLOEXEC));
    // Another test may take the free device between asking and attaching.
    for (int attempt = 0; attempt < 10 && !attached_; ++attempt) {
        const int number = control.is_open() ? ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
        if (number < 0) {
            fail("/dev/loop-control");
            return;
        }
        path_ = "/dev/loop" + std::to_string(number);
        device_ = Descriptor(open(path_.c_str(), O_RDWR | O_CLOEXEC));
        attached_ = device_.is_open() && ioctl(device_.get(), LOOP_SET_FD, file.get()) == 0;
        if (!attached_ && errno != EBUSY) break;
    }
    if (!attached_) fail(path_);
}

LoopDevice::~LoopDevice() {
    if (attached_) ioctl(device_.get(), LOOP_CLR_FD, 0);
}

void LoopDevice::flush() const { (void)fsync(device_.get()); }

void LoopDevice::fail(const std::string& what) {
    why_not_ =
        "no loop device can be made here (it needs root and /dev/loop-control): " + what + ": " + std::strerror(errno);
}

std::string random_bytes(std::size_t size, unsigned seed) {
    // Eight bytes from each draw: inputs of a few MiB are made often.
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
        const std::uint64_t draw = generator();
        std::memcpy(bytes.data() + at, &draw, std::min(sizeof draw, size - at));
    }
    for (std::size_t at = 3; at < size; at += 97) bytes[at] = '\0';
    return bytes;
}

}  // namespace test
