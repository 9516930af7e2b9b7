// SPDX-License-Identifier: MIT
// Running a case: its program started as the case says, under strace where
// calls are failed or watched, with the peers it meets, to its end; then
// what it left gathered for the promises.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/files.hpp"
#include "harness/kernel_setting.hpp"
#include "harness/run.hpp"
#include "harness/strace.hpp"
#include "harness/terminal.hpp"
#include "harness/worlds.hpp"
#include "offers.hpp"
#include "world.hpp"

namespace test::explore {

std::chrono::milliseconds bound(const Case& c) {
    const std::size_t chunk = c.input == Input::Terminal ? 32 : 1024;
    auto limit = std::chrono::milliseconds(5000 + 5 * static_cast<long>(c.size / chunk));
#if defined(EMULATOR)
    limit *= 5;
#endif
    if (under_memcheck()) limit *= 10;
    if (c.watched || c.fault) limit *= 3;
    // Each file on a file system that takes each chunk in several writes,
    // each a round trip through its server, costs as much again: five of
    // them, 1.2 MiB each, took 9 s of a bound of 22 s here natively, and
    // more than that once under the sanitizers.
    if (c.place == Place::FuseShortWrites || c.place == Place::FuseInterruptedWrites) {
        const auto files_there = std::ranges::count_if(c.names, plain_file) + (c.output == Output::File ? 1 : 0);
        limit *= 1 + std::max<long>(files_there, 1);
    }
    return limit;
}

int own_calls_from(const Case& c, const std::string& call) {
    const auto& before_own = offers().start_up_calls.at(c.program);
    return before_own.contains(call) ? before_own.at(call) : 0;
}

namespace {

// spec run in the case's own root, where the case has one: strace, where
// it runs the program, runs there too, so that it sees the program's
// names as the program does.
Spec rooted(const Case& c, Spec spec) {
    return c.place == Place::RootOfItsOwn ? in_a_root_of_its_own(std::move(spec)) : spec;
}

// strace's option that fails the case's call.
std::string injected(const Case& c) {
    return "--inject=" + c.fault->call + ":error=" + c.fault->error +
           ":when=" + std::to_string(own_calls_from(c, c.fault->call) + c.fault->occurrence) +
           (c.fault->persistent ? "+" : "");
}

// Runs the case's program with strace recording its writes, its reads too
// where a promise asks when a line read was written, and fanout's opens.
Result run_watched(const Case& c, World& w, const Finish& how) {
    const bool reads = !c.fanout() && c.output == Output::Terminal;
    const char* calls = c.fanout() ? "trace=openat,write" : reads ? "trace=read,write" : "trace=write";
    Process process(rooted(c, under_strace(w.spec, {"-e", calls}, w.dir / "writes")));
    w.handed_over.clear();
    return without_strace_notes(process.finish(how));
}

// Every directory a named file lies in, to watch from before the program
// starts.
std::set<std::filesystem::path> named_files_directories(const World& w) {
    std::set<std::filesystem::path> directories;
    for (const Destination& destination : w.destinations) {
        if (!destination.file.empty()) directories.insert(destination.file.parent_path());
    }
    return directories;
}

// Held at its first read of the input, while a writer appends; with a call
// failed on purpose beside it. showfile's first read of its own is of the
// input; fanout's may come after one of a setting of the kernel's, which
// its set-up may read, so that its first two are held, and the writer
// waits for the one of standard input.
void run_growing(const Case& c, World& w, const Finish& how) {
    const int first_read = own_calls_from(c, "read") + 1;
    std::vector<std::string> options{
        "-e", "trace=read" + (c.fault ? "," + c.fault->call : ""),
        "--inject=read:delay_enter=100000:when=" + std::to_string(first_read) + ".." + std::to_string(first_read + 1)};
    if (c.fault) options.push_back(injected(c));
    w.result = run_traced_meanwhile(
        w.spec, options, w.dir / "trace", c.fanout() ? "read(0, " : "read(",
        [&w] {
            const Descriptor writer(open((w.dir / "in").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            w.appended = write(writer.get(), w.grown.data(), w.grown.size()) > 0;
        },
        how, c.fanout() ? 1 : first_read);
    // The test's own copies go once the program is over: one on a FUSE
    // file system would keep it mounted.
    w.handed_over.clear();
    // A program that gave up before it read never saw the input grow.
    if (!w.appended) {
        w.copied.clear();
        w.input_before = "";
    }
}

// With the case's call failed on purpose. The failed call alone is traced,
// to tell what it was made on; where strace could not write its record
// under the case's size limit, which is in the way of the copy anyway, it
// is not kept.
void run_failing_a_call(const Case& c, World& w, const Finish& how) {
    const std::filesystem::path record = c.size_limit ? "/dev/null" : w.dir / "fault";
    Process process(rooted(c, under_strace(w.spec, {"-e", "trace=" + c.fault->call, injected(c)}, record)));
    w.handed_over.clear();
    w.result = process.finish(how);
    for (const Call& call : parse_trace(record)) {
        if (call.line.ends_with("(INJECTED)")) w.failed_on = call.fd;
    }
}

// As it is, stopped and continued where the case says, and with the world
// changed while it waits on a FIFO where the case says.
void run_untraced(const Case& c, World& w, const Finish& how) {
    Process process(rooted(c, w.spec));
    w.handed_over.clear();
    std::optional<Pauser> pauser;
    if (c.stopped) pauser.emplace(process.pid());
    std::optional<Changer> changer;
    if (w.change) changer.emplace(process.pid(), w.waiting_fifo, w.change);
    w.result = process.finish(how);
    if (!changer) return;
    w.through_the_waiting_fifo = changer->finish();
    if (w.put_back) w.put_back();
    if (changer->changed()) w.once_changed();
    if (!changer->why_not_changed().empty()) throw std::runtime_error(changer->why_not_changed());
}

// The guards read back while the case still holds the lock: where
// something outside the suite changed either since the case began, that
// in words (the one the case set is then set again).
std::optional<std::string> guards_changed(World& w) {
    if (!w.guard) return std::nullopt;
    if (auto changed = w.guard->changed_meanwhile()) return changed;
    for (const auto& [name, was] :
         {std::pair{"protected_regular", w.regular_guard}, {"protected_fifos", w.fifo_guard}}) {
        const std::string setting = std::string("/proc/sys/fs/") + name;
        const std::string now = std::to_string(std::stoi(read_file(setting)));
        if (now != std::to_string(was)) return changed_by_another(setting, now, std::to_string(was));
    }
    return std::nullopt;
}

}  // namespace

void run_case(const Case& c, World& w) {
    set_up(c, w);
    CloseWatcher watcher(named_files_directories(w));
    const Finish how{
        .input = w.fed, .feed = w.feed, .drain = w.drain, .timeout = bound(c), .overrun_fails_case = false};
    w.started = std::filesystem::file_time_type::clock::now();
    // What arrives on a terminal is read as it comes, until the program and
    // the test have both let go of it.
    std::thread screen_reader;
    if (c.output == Output::Terminal)
        screen_reader = std::thread([&w] { w.on_terminal = w.terminal->read_to_the_end(); });
    // Or read until some of the copy has arrived (half of it, 16 KiB at
    // most), or until nothing more comes, and then hung up.
    if (c.output == Output::TerminalHangingUp) {
        screen_reader = std::thread([&w] {
            (void)w.terminal->read_until(w.copied.substr(0, std::min<std::size_t>(w.copied.size() / 2, 16 * KiB)));
            w.terminal->hang_up();
        });
    }
    std::optional<Typist> typist;
    if (w.keyboard) typist.emplace(*w.keyboard, w.copied);

    if (c.input == Input::GrowingFile) {
        run_growing(c, w, how);
    } else if (c.fault) {
        run_failing_a_call(c, w, how);
    } else if (c.watched) {
        w.result = run_watched(c, w, how);
    } else {
        run_untraced(c, w, how);
    }
    typist.reset();
    w.closes = watcher.finish();
    // A directory moved, replaced or covered while the program ran holds
    // files that the watcher, on the old one, does not see.
    if (c.meanwhile && needs_a_directory_of_its_own(c.meanwhile->change)) w.closes.reset();
    for (const auto& reader : w.slow_readers) reader->finish();
    if (w.endless) w.endless_written = w.endless->finish();
    // Unmounted, the FUSE file system leaves its files where it served them;
    // what was written to a block device is read back from its file.
    if (w.fuse) (void)w.fuse->finish();
    if (w.loop) w.loop->flush();
    if (w.terminal) {
        w.terminal->hand_over_screen();
        if (screen_reader.joinable()) screen_reader.join();
    }
    if (c.error == Error::File) {
        w.result.err = read_file(w.dir / "err");
        w.result = without_strace_notes(w.result);
    }
    // A write failed on purpose may be the one a message was to take: then
    // only the status tells.
    if (c.fault && c.fault->call == "write") w.messages_seen = false;
    w.processes_left = child_processes();
    // The guard read back, then the machine's put back, before any other
    // case takes the lock.
    w.setting_changed = guards_changed(w);
    w.guard.reset();
}

}  // namespace test::explore
