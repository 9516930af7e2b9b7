// SPDX-License-Identifier: MIT
// Measures fanout and showfile against reference programs in the same run.
//
// Each case runs the program and its reference in pairs, one right after the
// other, so that the machine's drift touches both alike; the table gives the medians, the
// median of the per-pair ratios, and the peak memory of each. The latency
// cases time small pieces from the input to each output, and give the 50th
// and 99th percentiles of all the pieces of all the runs.
//
// usage: driver DEFAULT_BUILD STATIC_BUILD DATA_DIR PAIRS STARTUP_RUNS
// DATA_DIR must hold the input file "input"; the files fanout writes go there.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

enum class Input { File, Pipe, Empty, EmptyFile };
enum class Output { Null, Pipe };

struct Command {
    std::vector<std::string> argv;
    Input input = Input::File;
    Output output = Output::Null;
    std::string cwd{};  // where it runs; empty: the driver's own
};

std::string input_path;
std::string empty_file_path;

// Runs the caller on one CPU only: the last for the programs, the first for
// the helpers that feed and drain their pipes, so neither moves the other.
void pin_to(bool last) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    CPU_SET(last && count > 1 ? static_cast<int>(count - 1) : 0, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
}

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// With O_CREAT, open takes the new file's bits from a third argument whether
// or not one is passed, so `mode` is always passed.
int open_or_die(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) die("open " + path);
    return fd;
}

// A helper process: copies `from` to `to` in large blocks until the end.
pid_t start_pump(int from, int to) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        // Keep nothing else open: a stray copy of a pipe end would keep its
        // reader from ever seeing the end.
        pin_to(false);
        dup2(from, 0);
        dup2(to, 1);
        close_range(3, ~0U, 0);
        static char block[1 << 17];
        ssize_t count;
        while ((count = read(0, block, sizeof block)) > 0) {
            for (ssize_t done = 0; done < count;) {
                const ssize_t written = write(1, block + done, static_cast<size_t>(count - done));
                if (written <= 0) _exit(1);
                done += written;
            }
        }
        _exit(0);
    }
    return pid;
}

// The descriptors a run reads and writes, with the helpers that feed and
// drain its pipes.
struct Plumbing {
    int input = -1;
    int output = -1;
    std::vector<pid_t> pumps;

    explicit Plumbing(const Command& command);
    ~Plumbing() {
        close(input);
        close(output);
        for (const pid_t pump : pumps) waitpid(pump, nullptr, 0);
    }
};

Plumbing::Plumbing(const Command& command) {
    int ends[2];
    if (command.input == Input::Pipe) {
        if (pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
        const int file = open_or_die(input_path, O_RDONLY);
        pumps.push_back(start_pump(file, ends[1]));
        close(file);
        close(ends[1]);
        input = ends[0];
    } else {
        const std::string& path = command.input == Input::File        ? input_path
                                  : command.input == Input::EmptyFile ? empty_file_path
                                                                      : std::string("/dev/null");
        input = open_or_die(path, O_RDONLY);
    }
    if (command.output == Output::Pipe) {
        if (pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
        const int null = open_or_die("/dev/null", O_WRONLY);
        pumps.push_back(start_pump(ends[0], null));
        close(null);
        close(ends[0]);
        output = ends[1];
    } else {
        output = open_or_die("/dev/null", O_WRONLY);
    }
}

std::vector<char*> argv_of(const Command& command) {
    std::vector<char*> argv;
    for (const auto& word : command.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    return argv;
}

void check_success(const Command& command, int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(command.argv[0] + " did not exit with status 0");
    }
}

// Wall time of one run, from spawning the program to reaping it.
double seconds_of(const Command& command) {
    const Plumbing plumbing(command);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, plumbing.input, 0);
    posix_spawn_file_actions_adddup2(&actions, plumbing.output, 1);
    if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
    std::vector<char*> argv = argv_of(command);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn " + command.argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();

    posix_spawn_file_actions_destroy(&actions);
    check_success(command, status);
    return std::chrono::duration<double>(end - start).count();
}

// Peak resident memory of one run, in KiB, or -1 where it cannot be seen.
// The rusage of a child counts the memory of whoever spawned it, so the
// program is stopped as it exits, under ptrace, and its own high-water mark
// is read from /proc. Address randomization is off for this run: where the
// libraries land decides how many of their pages are mapped around each
// fault, which would make the figure jitter by more than the programs differ.
long peak_kib_of(const Command& command) {
    const Plumbing plumbing(command);
    std::vector<char*> argv = argv_of(command);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        dup2(plumbing.input, 0);
        dup2(plumbing.output, 1);
        if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) _exit(126);
        personality(ADDR_NO_RANDOMIZE);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    long peak = -1;
    waitpid(pid, &status, 0);  // stopped at exec
    if (WIFSTOPPED(status)) {
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);  // stopped as it exits
        std::ifstream proc_status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(proc_status, line);) {
            if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
        }
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);
        check_success(command, status);
    }
    return peak;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Comparison {
    double program = 0;    // median seconds
    double reference = 0;  // median seconds
    double ratio = 0;      // median of program / reference, pair by pair
    long program_peak = 0;
    long reference_peak = 0;
};

Comparison compare(const Command& program, const Command& reference, int pairs) {
    Comparison result;
    // Also warms the caches and creates the files before any run is timed.
    result.program_peak = peak_kib_of(program);
    result.reference_peak = peak_kib_of(reference);
    std::vector<double> program_times;
    std::vector<double> reference_times;
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        // Which of the two goes first alternates, so that neither always
        // follows the other: A B, B A, A B, ...
        double a = 0;
        double b = 0;
        if (i % 2 == 0) {
            a = seconds_of(program);
            b = seconds_of(reference);
        } else {
            b = seconds_of(reference);
            a = seconds_of(program);
        }
        program_times.push_back(a);
        reference_times.push_back(b);
        ratios.push_back(a / b);
    }
    result.program = median(program_times);
    result.reference = median(reference_times);
    result.ratio = median(ratios);
    return result;
}

// --- Latency -----------------------------------------------------------------

// A piece of a line, as a user types it or a log gets it.
constexpr std::string_view piece = "a small piece of a log line ...\n";

// Reads exactly piece.size() bytes from fd.
void read_piece(int fd) {
    char buffer[piece.size()];
    for (std::size_t got = 0; got < piece.size();) {
        const ssize_t count = read(fd, buffer + got, piece.size() - got);
        if (count == 0) throw std::runtime_error("read a piece back: the output ended");
        if (count < 0) die("read a piece back");
        got += static_cast<std::size_t>(count);
    }
}

// The side of a terminal a program writes to, in raw mode so that what
// arrives is what was written, and the side the driver reads.
void open_terminal(int& program_side, int& driver_side) {
    driver_side = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (driver_side < 0 || grantpt(driver_side) != 0 || unlockpt(driver_side) != 0) die("posix_openpt");
    program_side = open_or_die(ptsname(driver_side), O_RDWR | O_NOCTTY);
    termios mode{};
    if (tcgetattr(program_side, &mode) != 0) die("tcgetattr");
    cfmakeraw(&mode);
    if (tcsetattr(program_side, TCSANOW, &mode) != 0) die("tcsetattr");
}

// One run of argv with standard input a pipe the driver writes to, and
// standard output a pipe, or a terminal where `on_terminal`; `fifo`, where
// it is not empty, is a FIFO among argv's files that the driver reads too.
// For each piece, the seconds from its write into the input to its arrival
// at each output, standard output first.
std::vector<std::vector<double>> latencies_of(const std::vector<std::string>& words, bool on_terminal,
                                              const std::string& fifo, int pieces) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) die("pipe2");
    int program_output = -1;
    int driver_output = -1;
    if (on_terminal) {
        open_terminal(program_output, driver_output);
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
        driver_output = ends[0];
        program_output = ends[1];
    }
    std::vector<int> outputs{driver_output};
    if (!fifo.empty()) {
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) die("mkfifo");
        // Open before the program opens it for writing, which would wait for a reader.
        const int reader = open_or_die(fifo, O_RDONLY | O_NONBLOCK);
        fcntl(reader, F_SETFL, 0);
        outputs.push_back(reader);
    }

    const Command command{words};
    std::vector<char*> argv = argv_of(command);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        pin_to(true);
        dup2(input[0], 0);
        dup2(program_output, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(input[0]);
    close(program_output);
    pin_to(false);

    std::vector<std::vector<double>> seconds(outputs.size());
    for (int i = 0; i < pieces; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (write(input[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) die("write a piece");
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            read_piece(outputs[k]);
            seconds[k].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    close(input[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    for (const int output : outputs) close(output);
    pin_to(true);
    check_success(command, status);
    return seconds;
}

// The value below which `share` of them lie.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

struct LatencyComparison {
    std::vector<double> program;    // seconds, all pieces of all runs
    std::vector<double> reference;  // the same for the reference
};

// The program and its reference in alternating runs, as compare does; one
// comparison for each output.
std::vector<LatencyComparison> compare_latency(const std::vector<std::string>& program,
                                               const std::vector<std::string>& reference, bool on_terminal,
                                               const std::string& fifo, int pairs, int pieces) {
    std::vector<LatencyComparison> outputs;
    const auto add = [&](const std::vector<std::vector<double>>& seconds, bool of_program) {
        outputs.resize(seconds.size());
        for (std::size_t k = 0; k < seconds.size(); ++k) {
            auto& into = of_program ? outputs[k].program : outputs[k].reference;
            into.insert(into.end(), seconds[k].begin(), seconds[k].end());
        }
    };
    for (int i = 0; i < pairs; ++i) {
        const bool program_first = i % 2 == 0;
        add(latencies_of(program_first ? program : reference, on_terminal, fifo, pieces), program_first);
        add(latencies_of(program_first ? reference : program, on_terminal, fifo, pieces), !program_first);
    }
    return outputs;
}

std::string format(const char* pattern, double value) {
    char text[64];
    (void)std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Raises the soft descriptor limit, which the programs inherit, to hold
// `wanted` files beside the standard descriptors and the few a look takes:
// as many names as the hard limit leaves room for, said where it is fewer.
int names_within_the_descriptor_limit(int wanted) {
    constexpr rlim_t beside = 16;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
    const rlim_t needed = static_cast<rlim_t>(wanted) + beside;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
    }
    const auto fits = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_cur - beside));
    if (fits < wanted) {
        (void)std::fprintf(stderr, "bench: the hard descriptor limit holds %d names, not %d\n", fits, wanted);
    }
    return fits;
}

}  // namespace

int main(int argc, char* argv[]) try {
    if (argc != 6) {
        (void)std::fprintf(stderr, "usage: driver DEFAULT_BUILD STATIC_BUILD DATA_DIR PAIRS STARTUP_RUNS\n");
        return 2;
    }
    const std::string build = argv[1];
    const std::string static_build = argv[2];
    const std::string data = argv[3];
    const int pairs = std::stoi(argv[4]);
    const int startup_runs = std::stoi(argv[5]);
    input_path = data + "/input";
    empty_file_path = data + "/empty";
    pin_to(true);

    const std::string fanout = build + "/fanout";
    const std::string showfile = build + "/showfile";
    const std::string bare_fanout = build + "/bench/reference_fanout";
    const std::string bare_showfile = build + "/bench/reference_showfile";
    const std::string empty_main = build + "/bench/empty_main";

    auto files = [&](int count) {
        std::vector<std::string> names;
        for (int i = 1; i <= count; ++i) names.push_back(data + "/copy" + std::to_string(i));
        return names;
    };
    auto with = [](std::string program, std::vector<std::string> args) {
        args.insert(args.begin(), std::move(program));
        return args;
    };

    std::printf(
        "| case | program | reference | program/reference time | throughput vs reference "
        "| peak memory KiB, program / reference |\n");
    std::printf("|---|---|---|---|---|---|\n");
    auto row = [](const std::string& name, const Comparison& c, bool throughput) {
        const char* unit = throughput ? "%.3f s" : "%.1f us";
        const double scale = throughput ? 1 : 1e6;
        std::printf("| %s | %s | %s | %.3f | %s | %ld / %ld |\n", name.c_str(), format(unit, c.program * scale).c_str(),
                    format(unit, c.reference * scale).c_str(), c.ratio,
                    throughput ? format("%.3f", 1 / c.ratio).c_str() : "", c.program_peak, c.reference_peak);
        (void)std::fflush(stdout);
    };

    row("showfile FILE > /dev/null", compare({{showfile, input_path}}, {{bare_showfile, input_path}}, pairs), true);
    row("showfile FILE \\| reader",
        compare({{showfile, input_path}, Input::File, Output::Pipe},
                {{bare_showfile, input_path}, Input::File, Output::Pipe}, pairs),
        true);

    constexpr int file_counts[] = {0, 1, 4, 16};
    std::vector<Comparison> by_files;
    for (const int count : file_counts) {
        by_files.push_back(compare({with(fanout, files(count))}, {with(bare_fanout, files(count))}, pairs));
        row("fanout, " + std::to_string(count) + " files, < FILE > /dev/null", by_files.back(), true);
    }
    row("fanout < pipe > /dev/null", compare({{fanout}, Input::Pipe}, {{bare_fanout}, Input::Pipe}, pairs), true);

    // Where the input is a regular file, each name that exists is looked at
    // before it is emptied, so that no open can empty the input; with
    // /dev/null as the input it is opened with O_TRUNC at once. Both runs
    // are fanout's, on the same existing names and with nothing to copy:
    // the ratio is what the looks cost beside the one open. 10000 names,
    // so that the start of a process weighs little beside them, with the
    // soft descriptor limit raised to hold them where the hard one lets it.
    close(open_or_die(empty_file_path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const int name_count = names_within_the_descriptor_limit(10000);
    const std::string names_dir = data + "/names";
    if (mkdir(names_dir.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + names_dir);
    std::vector<std::string> relative;
    std::vector<std::string> absolute;
    const std::string stem = "e";
    for (int i = 1; i <= name_count; ++i) {
        relative.push_back(stem + std::to_string(i));
        absolute.push_back(names_dir + "/" + relative.back());
    }
    const int set_up_pairs = 3 * pairs;
    // Run from the names' directory, the program is named by its absolute path.
    char* fanout_path = realpath(fanout.c_str(), nullptr);
    if (fanout_path == nullptr) die("realpath " + fanout);
    const std::string fanout_there = fanout_path;
    std::free(fanout_path);
    const std::string existing = std::to_string(name_count) + " existing";
    row("set-up: fanout, " + existing + " names in its directory, < empty file vs < /dev/null",
        compare({with(fanout_there, relative), Input::EmptyFile, Output::Null, names_dir},
                {with(fanout_there, relative), Input::Empty, Output::Null, names_dir}, set_up_pairs),
        false);
    row("set-up: fanout, " + existing + " absolute names, < empty file vs < /dev/null",
        compare({with(fanout, absolute), Input::EmptyFile}, {with(fanout, absolute), Input::Empty}, set_up_pairs),
        false);

    const Command empty{{empty_main}, Input::Empty};
    row("start-up: fanout vs empty main", compare({{fanout}, Input::Empty}, empty, startup_runs), false);
    row("start-up: showfile vs empty main", compare({{showfile}, Input::Empty}, empty, startup_runs), false);
    row("start-up: static fanout vs fanout",
        compare({{static_build + "/fanout"}, Input::Empty}, {{fanout}, Input::Empty}, startup_runs), false);
    row("start-up: static showfile vs showfile",
        compare({{static_build + "/showfile"}, Input::Empty}, {{showfile}, Input::Empty}, startup_runs), false);

    // From a piece written into the input to its arrival at each output.
    auto latency_rows = [](const std::string& name, const LatencyComparison& c) {
        for (const double share : {0.5, 0.99}) {
            const double program_us = percentile(c.program, share) * 1e6;
            const double reference_us = percentile(c.reference, share) * 1e6;
            std::printf("| latency p%.0f: %s | %.1f us | %.1f us | %.3f |  |  |\n", share * 100, name.c_str(),
                        program_us, reference_us, program_us / reference_us);
        }
        (void)std::fflush(stdout);
    };
    const std::string fifo = data + "/latency.fifo";
    const auto fanned = compare_latency({fanout, fifo}, {bare_fanout, fifo}, false, fifo, pairs, startup_runs);
    latency_rows("fanout FIFO, to standard output (a pipe)", fanned.at(0));
    latency_rows("fanout FIFO, to the FIFO", fanned.at(1));
    const auto shown = compare_latency({showfile}, {bare_showfile}, true, "", pairs, startup_runs);
    latency_rows("showfile, to a terminal", shown.at(0));
    unlink(fifo.c_str());

    // Each added destination should cost the same: one more write per chunk.
    std::printf("\nCost of each file beyond standard output (median seconds per file):\n");
    for (std::size_t i = 1; i < by_files.size(); ++i) {
        const double added = file_counts[i];
        std::printf("  %2d files: program %.3f s, reference %.3f s\n", file_counts[i],
                    (by_files[i].program - by_files[0].program) / added,
                    (by_files[i].reference - by_files[0].reference) / added);
    }
    return 0;
} catch (const std::exception& error) {
    (void)std::fprintf(stderr, "driver: %s\n", error.what());
    return 1;
}
