// SPDX-License-Identifier: MIT
// The world a case sets up and runs: the files, descriptors, mounts and
// peers around the program, what it did, and what the promises need to
// judge it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case.hpp"
#include "harness/files.hpp"
#include "harness/kernel_setting.hpp"
#include "harness/mounts.hpp"
#include "harness/run.hpp"
#include "harness/terminal.hpp"
#include "peers.hpp"

namespace test::explore {

// A destination, as the promises see it.
struct Destination {
    std::string subject;  // what a message names it by, as a message shows it
    // What it holds after the run; nullopt where that cannot be read back.
    std::function<std::optional<std::string>()> held{};
    std::optional<std::string> before{};  // what it held before, where it existed
    std::filesystem::path file{};         // a named file: where it is
    bool any_message_names_it = false;    // showfile's output: a refusal names the input
    bool close_fails = false;             // where every close fails: a message names it, whatever it holds
    // Another user's, in the sticky directory, with the kernel's guard of
    // its kind on: the open of its name is refused, and it is left as it was.
    bool guarded = false;
    bool in_setgid_directory = false;  // a new file there, which takes the directory's group
    // An existing regular file that the kernel's guard cannot keep from the
    // program (its runner's own, or one in a directory that is not sticky),
    // where /proc is there to open it again through.
    bool opened_again = false;
    // A symbolic link, with a regular file as the input: opened by its name,
    // for the kernel to judge the file it leads to where that lives.
    bool opened_by_its_name = false;
    // Where the name leads to one of two files, as the world is when its
    // turn comes: what the one it does not lead to once the run is over
    // holds, which must be what it held before.
    std::function<std::optional<std::string>()> left_behind{};
};

// Everything a case sets up, and what the promises need to judge it.
struct World {
    TempDir dir;
    // Where fanout's files live: the prefix of their names, where those that
    // exist before the run are made, and what is mounted for them, unmounted
    // before the directory goes.
    std::string place_prefix;
    std::filesystem::path made_at;
    // The file there named `name`, as the test reaches it.
    std::filesystem::path in_the_place(const std::string& name) const {
        return dir.path() / std::filesystem::path(place_prefix + name).relative_path();
    }
    std::string overlay_options;
    std::vector<std::unique_ptr<Unmount>> mounts;
    std::optional<TestFs> fuse;
    // The kernel's guard the case sets, held until the program has ended,
    // and each guard's value while it ran.
    std::optional<KernelSetting> guard;
    int regular_guard = 0;
    int fifo_guard = 0;
    // The guard changed while the case ran, by something that does not take
    // the suite's lock: that in words. The case then judges nothing.
    std::optional<std::string> setting_changed;
    std::optional<LoopDevice> loop;  // the input, where it is a block device on the file in
    std::string stored = "in";       // the input's name, where it is stored: a device's is whole
    Spec spec;
    std::vector<Descriptor> handed_over;  // the test's own copies, closed once the program has started
    std::string fed;                      // written into a pipe input
    std::string grown;                    // appended while the program waits
    bool appended = false;                // and it was
    std::string copied;                   // what the program is to copy
    std::string input_subject = "standard input";
    std::optional<std::string> input_before;     // the input file before the run
    std::optional<std::size_t> written_back_at;  // where standard output writes back on the input file
    std::vector<Destination> destinations;
    std::vector<std::unique_ptr<SlowReader>> slow_readers;  // of fanout's FIFOs
    std::unique_ptr<EndlessWriter> endless;                 // the input's writer, where it never stops
    std::size_t endless_written = 0;                        // and what it wrote
    bool messages_seen = true;                              // standard error can be read back
    Pace feed{};                                            // the pace of the writer of a pipe that is the input
    Pace drain{};
    std::filesystem::file_time_type started{};  // just before the program started
    std::optional<Terminal> terminal;           // standard output's, where it is one
    std::optional<Terminal> keyboard;           // standard input's, where it is one
    std::string on_terminal;                    // what arrived there
    Result result;
    std::size_t processes_left = 0;  // of the test's own, once the case was over
    std::optional<int> failed_on;    // the descriptor the call failed on purpose was made on
    // What a watcher saw of each file written and closed while the program
    // ran; nullopt where it could not see it all.
    std::optional<std::map<std::filesystem::path, CloseWatcher::Seen>> closes;
    // Each subject a message may name, and whether what it names could feed
    // the input, and so be refused as an output that would.
    std::map<std::string, bool> could_feed;
    // Where fanout waits on a FIFO while the world changes: that FIFO, the
    // change, and what gives the test back what the change took from its
    // reach, once the program has ended, and what the destinations held before
    // the run and are under, once changed; and what arrived through the FIFO.
    std::filesystem::path waiting_fifo;
    std::function<void()> change;
    std::function<void()> put_back;
    std::function<void()> once_changed;  // tells the destinations what the change made of them
    std::string through_the_waiting_fifo;
    std::vector<Descriptor> kept;  // files a change puts out of their names' reach, still read through these
};

// How much of the copy the input file holds laid over itself where the
// output writes back on it: the bytes of that prefix of the copy, or
// nullopt where the file is anything but its old bytes with a prefix of the
// copy laid over them there.
std::optional<std::string> laid_over(const World& w, const std::string& now);

// The bytes at path, or nullopt where there is no regular file.
std::optional<std::string> file_bytes(const std::filesystem::path& path);

// Sets up everything the case needs around its program: its input, its
// standard output and error, where its files live and fanout's names, and
// the process's own settings.
void set_up(const Case& c, World& w);

// Sets the case up and runs it to its end, with whatever peers it needs.
void run_case(const Case& c, World& w);

// How long a case may take: 5 s, and 5 ms for each chunk the program reads
// (a terminal typed at gives a line, a few dozen bytes, to each read);
// wider where everything is slower, where strace stops the program at each
// call, and for each file on a file system that takes each chunk in
// several writes.
std::chrono::milliseconds bound(const Case& c);

// How many calls of a name the C library makes before the program's own.
int own_calls_from(const Case& c, const std::string& call);

}  // namespace test::explore
