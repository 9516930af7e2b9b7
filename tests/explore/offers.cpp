// SPDX-License-Identifier: MIT
// Looking for what this machine offers the explorer.

#include "offers.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/files.hpp"
#include "harness/kernel_setting.hpp"
#include "harness/mounts.hpp"
#include "harness/outside_tools.hpp"
#include "harness/run.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/strace.hpp"
#include "harness/worlds.hpp"
#include "peers.hpp"

namespace test::explore {
namespace {

// Whether strace can fail calls here, and where each program's own calls
// begin.
void look_for_strace(Offers& o) {
    // A reason here means strace cannot fail calls. The flag then stays false and start_up_calls
    // stays empty.
    if (const auto reason = strace_cannot_inject(FANOUT_PATH)) {
        o.why_not_strace = *reason;
        return;
    }
    o.strace = true;
    for (const Program program : {Program::Fanout, Program::Showfile}) {
        // A fresh directory for each program keeps one program's trace from being counted as the
        // other's.
        const TempDir dir;
        const char* path = program == Program::Fanout ? FANOUT_PATH : SHOWFILE_PATH;
        (void)run(under_strace(spec_in(dir, path), {}, dir / "trace"));
        for (const Call& call : parse_trace(dir / "trace")) {
            // This call marks where the program's own calls begin, and it is not counted itself.
            // If two reads come before it, the count for "read" is 2, and the program's own first
            // read is the third in the trace.
            if (call.line.starts_with("fcntl(0, F_GETFD)")) break;
            ++o.start_up_calls[program][call.name];
        }
    }
}

// Tries a tmpfs first and goes on to FUSE only where that mount worked, both on the same probe
// directory.
void look_for_mounts(Offers& o) {
    const TempDir probe;
    if (mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=64k") == 0) {
        o.mounts = true;
        // The tmpfs must come off before the FUSE file system goes on the same directory and
        // before the directory is removed.
        umount2(probe.path().c_str(), MNT_DETACH);
    } else {
        o.why_not_mounts = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
    }
    // Declared after the probe directory, so it is destroyed before it.
    const TestFs fuse(probe.path(), {});
    o.fuse = !fuse.why_not();
    o.why_not_fuse = fuse.why_not().value_or("");
}

void look_for_loop_devices(Offers& o) {
    const TempDir probe;
    // One sector of 512 bytes, the least a loop device can show.
    write_file(probe / "sectors", std::string(512, 's'));
    const LoopDevice loop(probe / "sectors");
    // Here an empty string means the device was made, unlike TestFs, whose reason is an optional.
    o.loop = loop.why_not().empty();
    o.why_not_loop = loop.why_not();
}

// Root's alone, so looked for only as root.
void look_for_what_root_may_do(Offers& o) {
    if (geteuid() != 0) return;
    if (unshare_tool.missing()) {
        // One missing tool rules out all three, so they share its reason. The guards below do not
        // need it and are still looked for.
        o.why_not_user_namespaces = o.why_not_proc_hiding = o.why_not_own_roots = unshare_tool.why_missing();
    } else {
        const TempDir dir;
        // /dev/null gives showfile nothing to copy, so a status of 0 tells that the program could
        // start and read in these surroundings.
        const Result in_user = run(in_a_user_namespace(spec_in(dir, SHOWFILE_PATH, {"/dev/null"})));
        const Result no_proc = run(without_proc(spec_in(dir, SHOWFILE_PATH, {"/dev/null"})));
        // Made as a file in the temporary directory but named "/f" to showfile, which finds it
        // there once that directory is its root.
        write_file(dir / "f", "");
        const Result rooted = run(in_a_root_of_its_own(spec_in(dir, SHOWFILE_PATH, {"/f"})));
        o.user_namespaces = in_user.exit_code == 0;
        o.why_not_user_namespaces = in_user.err;
        o.proc_hiding = no_proc.exit_code == 0;
        // Only the first line of the messages is kept, to fit the one line printed later. Without
        // a line break, find gives npos and substr takes it all.
        o.why_not_proc_hiding = no_proc.err.substr(0, no_proc.err.find('\n'));
        o.own_roots = rooted.exit_code == 0 && !chroot_tool.missing();
        o.why_not_own_roots =
            chroot_tool.missing() ? chroot_tool.why_missing() : rooted.err.substr(0, rooted.err.find('\n'));
    }
    const std::filesystem::path regular = "/proc/sys/fs/protected_regular";
    try {
        const std::string now = read_file(regular);
        // Asks for the value already there, its line break cut off ("1\n" becomes "1"), so that
        // the probe leaves the setting as it was.
        const KernelSetting probe(regular, now.substr(0, now.find('\n')));
        o.guards = !probe.why_not();
        o.why_not_guards = probe.why_not().value_or("");
    } catch (const std::runtime_error& error) {
        // A setting that cannot be read becomes the reason, and the search goes on.
        o.why_not_guards = error.what();
    }
}

// Whether a wait of fanout's in the open of a FIFO it names shows, and it
// goes on once the FIFO's reader has come.
void look_for_waits(Offers& o) {
    const TempDir dir;
    if (mkfifo((dir / "f").c_str(), 0644) != 0) {
        o.why_not_waits_seen = std::string("mkfifo: ") + std::strerror(errno);
        return;
    }
    Process process(spec_in(dir, FANOUT_PATH, {"f"}));
    // The change is empty, as only the wait matters here. The Changer opens the FIFO for reading
    // only after it has seen fanout wait.
    Changer changer(process.pid(), dir / "f", [] {});
    // Where the wait is never seen, no reader comes and fanout stays in its open until the 10
    // seconds run out. That is an answer about this machine, so it must not fail the case.
    const Result result = process.finish({.input = "seen\n", .timeout = 10s, .overrun_fails_case = false});
    // Called only after the program has finished, because it tells the Changer to stop looking for
    // the wait.
    const std::string arrived = changer.finish();
    o.waits_seen = changer.changed() && arrived == "seen\n" && result.exit_code == 0;
    if (!o.waits_seen) o.why_not_waits_seen = "the kernel does not show where a process waits (/proc/PID/task/*/wchan)";
}

// Each dimension this machine cannot compose, named once, so that none is
// left out silently.
void say_what_is_left_out(const Offers& o) {
    if (!o.loop) {
        std::cout << "explorer: not composed here: a block device as the input (" << o.why_not_loop << ")\n";
    }
    if (!o.mounts) {
        std::cout << "explorer: not composed here: named files on other file systems (" << o.why_not_mounts << ")\n";
    } else if (!o.fuse) {
        // Told only where mounts work: without them FUSE was never tried and has no reason to
        // give.
        std::cout << "explorer: not composed here: named files on the tests' FUSE file system (" << o.why_not_fuse
                  << ")\n";
    }
    if (!o.strace) {
        std::cout << "explorer: not composed here: system calls failed on purpose, and an input that grows "
                     "while the program waits ("
                  << o.why_not_strace << ")\n";
    }
    // Without root these were not looked for and their reasons are empty, so one line stands for
    // them all.
    if (geteuid() != 0) {
        std::cout << "explorer: not composed unless run as root: another runner, another owner, /proc hidden, "
                     "the kernel's guards set, a root of the case's own\n";
    } else {
        if (!o.user_namespaces) {
            std::cout << "explorer: not composed here: nobody in a user namespace (" << o.why_not_user_namespaces
                      << ")\n";
        }
        if (!o.proc_hiding) {
            std::cout << "explorer: not composed here: /proc hidden (" << o.why_not_proc_hiding << ")\n";
        }
        if (!o.own_roots) {
            std::cout << "explorer: not composed here: a root of the case's own (" << o.why_not_own_roots << ")\n";
        }
    }
    if (geteuid() == 0 && !o.guards) {
        std::cout << "explorer: not composed here: the kernel's guards set (" << o.why_not_guards << ")\n";
    }
    if (!o.waits_seen) {
        std::cout << "explorer: not composed here: the world changed while fanout waits (" << o.why_not_waits_seen
                  << ")\n";
    }
    if (!o.sockets_denied) {
        std::cout << "explorer: not composed here: sockets denied (" << o.why_not_sockets_denied << ")\n";
    }
    // Asked of the tool the tests run under, not kept in Offers.
    if (under_a_tool_with_descriptors()) {
        std::cout << "explorer: not composed under qemu-user, memcheck or the sanitizers: descriptor limits (the "
                     "tool needs "
                     "descriptors of its own); under memcheck, a closed standard error\n";
    }
}

}  // namespace

const Offers& offers() {
    // A static local is set up once, at the first call, so the probes run and the lines are
    // printed a single time however often this is asked.
    static const Offers found = [] {
        Offers o;
        look_for_strace(o);
        look_for_mounts(o);
        look_for_loop_devices(o);
        look_for_what_root_may_do(o);
        look_for_waits(o);
        o.sockets_denied = !why_sockets_cannot_be_denied();
        o.why_not_sockets_denied = why_sockets_cannot_be_denied().value_or("");
        // Comes last, as it reads what all the steps before it have filled in.
        say_what_is_left_out(o);
        return o;
    }();
    return found;
}

// Changes other than these two need nothing special of the machine. Whether the wait itself can be
// seen is not part of this answer: waits_seen tells that.
bool offered(Change change) {
    if (change == Change::Mounted) return offers().mounts;
    if (change == Change::MadeSticky) return geteuid() == 0 && offers().guards;
    return true;
}

}  // namespace test::explore
