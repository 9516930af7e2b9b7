// SPDX-License-Identifier: MIT
// fanout as its users meet it: the built program, real bytes, real files.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/case_name.hpp"
#include "harness/fail_system.hpp"
#include "harness/files.hpp"
#include "harness/kernel_setting.hpp"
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

// Long ago (2001): a file dated then and changed by a run shows it.
constexpr time_t long_ago = 978307200;

void date_long_ago(const std::filesystem::path& path) {
    const std::array<timespec, 2> times{timespec{long_ago, 0}, timespec{long_ago, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0) << path << ": " << std::strerror(errno);
}

constexpr std::array<InputRoute, 2> both_routes{InputRoute::File, InputRoute::Pipe};

// Where the tests run as root, whom no permission bit stops, spec runs as
// nobody instead, in `world`: the bits then count as they do for any user.
void as_an_ordinary_user(Spec& spec, const std::filesystem::path& world) {
    if (geteuid() == 0) as_nobody_in(spec, world);
}

class Fanout : public ::testing::Test {
protected:
    Spec fanout(std::vector<std::string> args = {}) const { return spec_in(dir, FANOUT_PATH, std::move(args)); }

    // Where each of `names` lies in the case's directory.
    std::vector<std::filesystem::path> in_dir(const std::vector<std::string>& names) const {
        std::vector<std::filesystem::path> paths;
        paths.reserve(names.size());
        for (const auto& name : names) paths.push_back(dir / name);
        return paths;
    }

    TempDir dir;
};

// --- Copying -----------------------------------------------------------------

TEST_F(Fanout, NoArgumentsCopiesToStandardOutputOnly) {
    const std::string input = random_bytes(5000);
    const Result result = run(fanout(), input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, input));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Fanout, EmptyArgumentVectorStillCopiesToStandardOutput) {
    if (under_memcheck()) GTEST_SKIP() << "memcheck cannot start a program with an empty argument vector";
    Spec spec = fanout();
    spec.empty_argv = true;
    const std::string input = random_bytes(3000);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(result.out, input));
}

TEST_F(Fanout, SamePathNamedTwiceHoldsOneCopy) {
    const std::string input = random_bytes(5000);
    const Result result = run(fanout({"twice", "twice"}), input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "twice"), input));
}

TEST_F(Fanout, PassesDataOnWhileTheInputIsStillOpen) {
    Process process(fanout({"copy"}));
    process.send("first line\n");

    EXPECT_EQ(process.receive(11, 10s), "first line\n");
    for (int tries = 0; tries < 1000 && read_file(dir / "copy").size() < 11; ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(read_file(dir / "copy"), "first line\n");

    const Result result = process.finish({.input = "second line\n"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "first line\nsecond line\n");
    EXPECT_EQ(read_file(dir / "copy"), "first line\nsecond line\n");
}

// --- Creating the files ------------------------------------------------------

struct PermissionCase {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing{};  // mode of a file there before the run
    mode_t expected;
    friend void PrintTo(const PermissionCase& c, std::ostream* out) { *out << c.name; }
};

class FanoutPermissions : public Fanout, public ::testing::WithParamInterface<PermissionCase> {};

// By either route, and for a user whom the bits bind: a new file is written
// through the open that creates it, even where the umask leaves its owner
// no write bit, as for a key meant to be read-only once written.
TEST_P(FanoutPermissions, NewFilesTakeTheirBitsFromTheUmaskExistingOnesKeepTheirs) {
    const PermissionCase& c = GetParam();
    for (const InputRoute route : both_routes) {
        SCOPED_TRACE(words(route));
        std::filesystem::remove(dir / "target");
        if (c.existing) write_file(dir / "target", "old content that must go away", *c.existing);
        Spec spec = fanout({"target"});
        spec.umask = c.umask;
        as_an_ordinary_user(spec, dir.path());
        const Result result = run(spec, "new\n", route);

        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(read_file(dir / "target"), "new\n");
        EXPECT_EQ(permissions_of(dir / "target"), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Umasks, FanoutPermissions,
    ::testing::Values(
        // 0766 less the umask: the execute bit is the owner's alone under 022.
        PermissionCase{.name = "NewUnderUmask022", .umask = 022, .expected = 0744},
        PermissionCase{.name = "NewUnderUmask077", .umask = 077, .expected = 0700},
        // No write bit for the owner: the open that creates it still writes it.
        PermissionCase{.name = "NewUnderUmask277", .umask = 0277, .expected = 0500},
        PermissionCase{.name = "NewUnderUmask222", .umask = 0222, .expected = 0544},
        // An existing file keeps its bits whatever the umask.
        PermissionCase{.name = "ExistingUnderUmask022", .umask = 022, .existing = 0600, .expected = 0600},
        PermissionCase{.name = "ExistingUnderUmask000", .umask = 0, .existing = 0640, .expected = 0640}),
    case_name);

TEST_F(Fanout, EveryFileIsCreatedBeforeAnythingIsRead) {
    Process process(fanout({"a", "b"}));
    // Nothing has been sent, so the files can only come from the set-up.
    for (int tries = 0; tries < 1000 && !std::filesystem::exists(dir / "b"); ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(std::filesystem::exists(dir / "b"));
    EXPECT_EQ(process.finish().exit_code, 0);
}

// --- One result whether the input is a file or a pipe -------------------------

// A kind of name, and the world it leads into. `make` sets that world up in
// the directory where the program runs; what it returns is kept open during
// the run and read after it (the reader of a FIFO, say).
struct NameKind {
    std::string name;
    std::vector<std::string> args{"out"};
    std::function<Descriptor(const std::filesystem::path&)> make = [](const std::filesystem::path&) {
        return Descriptor();
    };
    friend void PrintTo(const NameKind& c, std::ostream* out) { *out << c.name; }
};

Descriptor nothing_to_read() { return {}; }

// A name of `file` in `directory` through "." after "." there, longer than
// the kernel takes (PATH_MAX with its terminating zero), with a directory
// part and a last component that it takes.
std::string longer_than_the_kernel_takes(const std::string& directory, const std::string& file) {
    std::string name = directory;
    while (name.size() + 1 + file.size() < PATH_MAX) name += "/.";
    return name + "/" + file;
}

std::vector<NameKind> name_kinds() {
    // Longer than the input, so that an old tail left past the copy shows.
    const auto existing = [](mode_t mode) {
        return [mode](const std::filesystem::path& world) {
            write_file(world / "out", std::string(12 * KiB, 'o'), mode);
            return nothing_to_read();
        };
    };
    return {
        {.name = "NewFile"},
        {.name = "ExistingFile", .make = existing(0644)},
        {.name = "ExistingEmptyFile",
         .make =
             [](const std::filesystem::path& world) {
                 write_file(world / "out", "");
                 return nothing_to_read();
             }},
        {.name = "SetIdFile", .make = existing(06755)},
        {.name = "UnwritableFile", .make = existing(0444)},
        {.name = "SameFileByTwoNames",
         .args = {"out", "link"},
         .make =
             [existing](const std::filesystem::path& world) {
                 existing(0644)(world);
                 std::filesystem::create_hard_link(world / "out", world / "link");
                 return nothing_to_read();
             }},
        {.name = "NameGivenTwice", .args = {"out", "out"}, .make = existing(0644)},
        {.name = "DanglingSymbolicLink",
         .make =
             [](const std::filesystem::path& world) {
                 std::filesystem::create_symlink("target", world / "out");
                 return nothing_to_read();
             }},
        {.name = "SymbolicLinkLoop",
         .make =
             [](const std::filesystem::path& world) {
                 std::filesystem::create_symlink("out", world / "out");
                 return nothing_to_read();
             }},
        {.name = "MissingDirectory", .args = {"missing/out"}},
        // Every part fits what the kernel takes, the whole name does not.
        {.name = "LongerThanTheKernelTakes",
         .args = {longer_than_the_kernel_takes("d", "out")},
         .make =
             [](const std::filesystem::path& world) {
                 std::filesystem::create_directory(world / "d");
                 write_file(world / "d/out", std::string(12 * KiB, 'o'));
                 return nothing_to_read();
             }},
        {.name = "EmptyName", .args = {""}},
        {.name = "Directory",
         .make =
             [](const std::filesystem::path& world) {
                 std::filesystem::create_directory(world / "out");
                 return nothing_to_read();
             }},
        {.name = "TrailingSlashOnAFile", .args = {"out/"}, .make = existing(0644)},
        {.name = "TrailingSlashOnANewName", .args = {"out/"}},
        // A reader is there, so that opening it for writing does not wait.
        {.name = "FifoWithAReader",
         .make = [](const std::filesystem::path& world) { return fifo_holding(world / "out", "", true); }},
        {.name = "Socket",
         .make =
             [](const std::filesystem::path& world) {
                 Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 const std::string path = (world / "out").string();
                 path.copy(address.sun_path, sizeof address.sun_path - 1);
                 if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                     fail_system("bind");
                 }
                 return socket;
             }},
        {.name = "NullDevice", .args = {"/dev/null"}},
        // A terminal of the test's own, whose other end is read after the
        // run: raw, so that the bytes written there arrive as they are.
        {.name = "Terminal",
         .make =
             [](const std::filesystem::path& world) {
                 Terminal terminal;
                 std::filesystem::create_symlink(terminal.screen_name(), world / "out");
                 Descriptor other_end = terminal.take_other_end();
                 set_nonblocking(other_end.get());
                 return other_end;
             }},
    };
}

class FanoutRoutes : public ::testing::TestWithParam<NameKind> {
protected:
    // Runs fanout with the row's names in a world of its own, `input`
    // arriving by `route`, with /proc there or hidden; returns what is
    // left, in words.
    static std::string run_by(InputRoute route, const std::string& input, bool proc = true) {
        const TempDir world;
        const Descriptor reader = GetParam().make(world.path());
        // Every file there before the run was last changed long ago.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(world.path())) {
            if (entry.is_symlink() || !entry.is_regular_file()) continue;
            date_long_ago(entry.path());
        }
        const auto started = std::chrono::system_clock::now();
        const Spec spec = spec_in(world, FANOUT_PATH, GetParam().args);
        const Result result = run(proc ? spec : without_proc(spec), input, route);
        return what_is_left(result, input, world.path(), reader, started);
    }

    // Status, messages, standard output and every entry of the world: its
    // kind, its permission bits and, for a file or FIFO, what it holds and
    // whether the run modified it. (Its change time tells nothing here:
    // setting a file's times back marks it.)
    static std::string what_is_left(const Result& result, const std::string& input, const std::filesystem::path& world,
                                    const Descriptor& reader, std::chrono::system_clock::time_point started) {
        // What some bytes are, said in words: whether they are the input.
        const auto held = [&](const std::string& bytes) {
            if (bytes == input) return std::string("the input");
            return std::to_string(bytes.size()) + " bytes that are not the input";
        };
        std::ostringstream left;
        left << "status " << result.exit_code << ", signal " << result.signal << "\nmessages: " << result.err
             << "\nstandard output: " << held(result.out) << "\n";
        std::vector<std::filesystem::path> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(world)) entries.push_back(entry);
        std::sort(entries.begin(), entries.end());
        for (const auto& path : entries) {
            struct stat status {};
            EXPECT_EQ(lstat(path.c_str(), &status), 0);
            left << path.lexically_relative(world).string() << ": mode " << std::oct << (status.st_mode & 07777)
                 << std::dec;
            if (S_ISLNK(status.st_mode)) {
                // A link out of the world leads to a device whose other end
                // the test holds: its name changes from run to run.
                const std::filesystem::path target = std::filesystem::read_symlink(path);
                if (target.is_absolute()) {
                    left << ", link to a device that gave " << held(read_all(reader.get()));
                } else {
                    left << ", link to " << target.string();
                }
            }
            if (S_ISDIR(status.st_mode)) left << ", directory";
            if (S_ISSOCK(status.st_mode)) left << ", socket";
            if (S_ISFIFO(status.st_mode)) left << ", FIFO that gave " << held(read_all(reader.get()));
            if (S_ISREG(status.st_mode)) {
                // The file system's clock is coarse, a tick behind the
                // system's: a second's slack still tells this run from long
                // ago. Whole seconds alone would not, where the run began
                // just after one had turned.
                const auto since = [&](const timespec& time) {
                    const auto at = std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
                    return std::chrono::system_clock::time_point(
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(at)) >=
                           started - std::chrono::seconds(1);
                };
                left << ", holding " << held(read_file(path)) << ", modified "
                     << (since(status.st_mtim) ? "now" : "long ago");
            }
            left << "\n";
        }
        return left.str();
    }

    static std::string read_all(int fd) {
        std::string bytes;
        std::array<char, 4096> buffer{};
        for (ssize_t count; fd >= 0 && (count = read(fd, buffer.data(), buffer.size())) > 0;) {
            bytes.append(buffer.data(), static_cast<std::size_t>(count));
        }
        return bytes;
    }
};

// Why /proc cannot be hidden from a program here; empty when it can.
const std::optional<std::string>& why_proc_cannot_be_hidden() {
    static const std::optional<std::string> reason = [] {
        const TempDir world;
        return why_not_without_proc(run(without_proc(spec_in(world, FANOUT_PATH, {"probe"})), ""));
    }();
    return reason;
}

// Whether the input is a regular file, which emptying a name for it would
// lose, or a pipe, which it could not, each name comes out alike: the same
// status, messages, files, modes and contents, and so where /proc is not
// there to open files again through their descriptors. After a run that
// went well, every file has its times marked, even where the input was
// empty and the file too, as an open that empties marks them with nothing
// to take away.
TEST_P(FanoutRoutes, GiveTheSameResultForAFileAsForAPipe) {
    for (const std::string& input : {std::string(), random_bytes(5000)}) {
        SCOPED_TRACE(std::to_string(input.size()) + " bytes of input");
        const std::string through_pipe = run_by(InputRoute::Pipe, input);
        std::vector<std::pair<std::string, std::string>> by_file{{"from a file", run_by(InputRoute::File, input)}};
        if (!why_proc_cannot_be_hidden()) {
            by_file.emplace_back("from a file, without /proc", run_by(InputRoute::File, input, false));
        }
        for (const auto& [route, from_file] : by_file) {
            EXPECT_EQ(from_file, through_pipe) << route;
            if (through_pipe.starts_with("status 0")) {
                EXPECT_EQ(through_pipe.find("long ago"), std::string::npos) << through_pipe;
                EXPECT_EQ(from_file.find("long ago"), std::string::npos) << route << ": " << from_file;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(NameKinds, FanoutRoutes, ::testing::ValuesIn(name_kinds()), case_name);

// --- Emptying on every kind of file system ------------------------------------

// Writes bytes over whatever the file held, by an open that empties it and
// nothing more: neither a FUSE file system nor a control file need take
// a change of mode.
void replace_contents(const std::filesystem::path& path, std::string_view bytes) {
    const Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.is_open()) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A kernel control file says it is empty and is cleared only by an open
// that empties it; a write alone adds to what it holds. The list of events
// that a tracing instance of the test's own follows is replaced, whatever
// the route of the input.
TEST_F(Fanout, ClearsAControlFileAsAnOpenThatEmptiesItDoes) {
    std::filesystem::create_directory(dir / "tracing");
    if (mount("nodev", (dir / "tracing").c_str(), "tracefs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount tracefs here: " << std::strerror(errno);
    }
    const Unmount unmount(dir / "tracing");
    const std::filesystem::path instance = dir / "tracing/instances" / ("fanout-test-" + std::to_string(getpid()));
    if (mkdir(instance.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a tracing instance: " << std::strerror(errno);
    const std::filesystem::path events = instance / "set_event";
    for (const InputRoute route : both_routes) {
        replace_contents(events, "sched:sched_switch\n");
        const Result result = run(fanout({events.string()}), "sched:sched_wakeup\n", route);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(read_file(events), "sched:sched_wakeup\n") << words(route);
    }
    replace_contents(events, "");
    EXPECT_EQ(rmdir(instance.c_str()), 0) << std::strerror(errno);
}

// A FUSE or network file system may say a file is empty while it holds
// bytes, from a size it cached: the file is emptied all the same, since the
// open that empties it asks the file system itself.
TEST_F(Fanout, EmptiesAFileWhoseSizeIsOutOfDate) {
    const std::string input = random_bytes(5000);
    for (const InputRoute route : both_routes) {
        SCOPED_TRACE(words(route));
        const TempDir mountpoint;
        TestFs fs(mountpoint.path(), {"--stale-size"});
        if (fs.why_not()) GTEST_SKIP() << *fs.why_not();
        replace_contents(mountpoint / "f", std::string(12 * KiB, 'o'));
        const Result result = run(fanout({(mountpoint / "f").string()}), input, route);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(fs.finish(), "/f 5000\n") << "the sizes the file system holds";
    }
}

// In a container, a file of the image's read-only lower layer is copied up
// to the writable layer before it is written: opened to be emptied, it goes
// up without its data, so that a small writable layer still takes it, be
// it root's own or another user's, as a service's log is.
TEST_F(Fanout, EmptiesAFileOfAnOverlaysLowerLayerWithoutCopyingItsData) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay and giving a file to another user need root";
    const std::string input = random_bytes(5000);
    for (const uid_t owner : {geteuid(), uid_t{65534}}) {
        for (const InputRoute route : both_routes) {
            SCOPED_TRACE(std::string(words(route)) + ", owned by user " + std::to_string(owner));
            const TempDir layers;
            for (const char* name : {"lower", "upper", "merged"}) std::filesystem::create_directory(layers / name);
            write_file(layers / "lower/big", std::string(4 * MiB, 'o'));
            ASSERT_EQ(chown((layers / "lower/big").c_str(), owner, owner), 0) << std::strerror(errno);
            if (mount("tmpfs", (layers / "upper").c_str(), "tmpfs", 0, "size=1m") != 0) {
                GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
            }
            const Unmount upper(layers / "upper");
            for (const char* name : {"upper/data", "upper/work"}) std::filesystem::create_directory(layers / name);
            const std::string options = "lowerdir=" + (layers / "lower").string() +
                                        ",upperdir=" + (layers / "upper/data").string() +
                                        ",workdir=" + (layers / "upper/work").string();
            if (mount("overlay", (layers / "merged").c_str(), "overlay", 0, options.c_str()) != 0) {
                GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
            }
            const Unmount merged(layers / "merged");
            const Result result = run(fanout({(layers / "merged/big").string()}), input, route);
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_TRUE(same_bytes(read_file(layers / "merged/big"), input));
        }
    }
}

// A file system that takes only whole files (an object store, say) refuses
// an existing file opened for writing unless that open empties it. Another
// user's file there is emptied by such an open too, as root's own is.
TEST_F(Fanout, EmptiesAnotherUsersFileWhereOnlyWholeFilesAreTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::string input = random_bytes(5000);
    for (const InputRoute route : both_routes) {
        SCOPED_TRACE(words(route));
        const TempDir mountpoint;
        write_file(mountpoint / "report.txt", std::string(12 * KiB, 'o'), 0666);
        ASSERT_EQ(chown((mountpoint / "report.txt").c_str(), 65534, 65534), 0) << std::strerror(errno);
        TestFs fs(mountpoint.path(), {"--write-once"});
        if (fs.why_not()) GTEST_SKIP() << *fs.why_not();
        const Result result = run(fanout({(mountpoint / "report.txt").string()}), input, route);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(fs.finish(), "/report.txt 5000\n") << "the sizes the file system holds";
    }
}

// Where /proc is not mounted, or something else is mounted there, even one
// with a self/fd of its own whose entries lead to files of its own, a
// file cannot be opened again through its descriptor: each is opened by
// name as it is, judged, and only then cut to length 0. It is still
// emptied and marked, and the input never is.
TEST_F(Fanout, WithoutProcEmptiesEveryFileButTheInput) {
    for (const bool strangers : {false, true}) {
        SCOPED_TRACE(strangers ? "a stranger's file system on /proc" : "nothing on /proc");
        // An empty input: the empty file is still emptied, and so marked.
        write_file(dir / "empty", "");
        date_long_ago(dir / "empty");
        const Result empty = run(without_proc(fanout({"empty"}), strangers), "", InputRoute::File);
        if (const auto reason = why_not_without_proc(empty)) GTEST_SKIP() << *reason;
        EXPECT_EQ(empty.exit_code, 0) << empty.err;
        struct stat status {};
        ASSERT_EQ(stat((dir / "empty").c_str(), &status), 0);
        EXPECT_GT(status.st_mtim.tv_sec, long_ago) << "the empty file was not marked";

        const std::string input = random_bytes(5000);
        write_file(dir / "in", input);
        write_file(dir / "old", std::string(12 * KiB, 'o'));
        Spec spec = without_proc(fanout({"old", "in", "new"}), strangers);
        const Descriptor in(open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
        spec.input = Stream::from(in.get());
        const Result result = run(spec);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "fanout: in: input file is output file\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), input)) << "the input";
        EXPECT_TRUE(same_bytes(read_file(dir / "old"), input)) << "old";
        EXPECT_TRUE(same_bytes(read_file(dir / "new"), input)) << "new";
        std::filesystem::remove(dir / "new");
    }
}

// A file system may refuse to empty a file: it is reported and left out,
// holding what it held, never the copy with an old tail past it, while the
// others get the input; by every route, /proc or none.
TEST_F(Fanout, FileThatCannotBeEmptiedIsReportedAndLeftOut) {
    const std::string input = random_bytes(5000);
    struct Way {
        const char* name;
        InputRoute route;
        bool proc = true;
    };
    for (const Way& way : {Way{"from a pipe", InputRoute::Pipe}, Way{"from a file", InputRoute::File},
                           Way{"from a file, without /proc", InputRoute::File, false}}) {
        SCOPED_TRACE(way.name);
        const TempDir mountpoint;
        TestFs fs(mountpoint.path(), {"--fail-truncate"});
        if (fs.why_not()) GTEST_SKIP() << *fs.why_not();
        const std::string name = (mountpoint / "f").string();
        {
            const Descriptor file(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(file.is_open()) << std::strerror(errno);
            const std::string before(12 * KiB, 'o');
            ASSERT_EQ(write(file.get(), before.data(), before.size()), static_cast<ssize_t>(before.size()));
        }
        const Spec spec = fanout({"other", name});
        const Result result = run(way.proc ? spec : without_proc(spec), input, way.route);
        if (const auto reason = why_not_without_proc(result); !way.proc && reason) GTEST_SKIP() << *reason;
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "fanout: " + name + ": Input/output error\n");
        EXPECT_TRUE(same_bytes(result.out, input)) << "standard output";
        EXPECT_TRUE(same_bytes(read_file(dir / "other"), input)) << "other";
        EXPECT_EQ(fs.finish(), "/f 12288\n") << "the sizes the file system holds";
    }
}

// Where the kernel keeps anyone from writing another user's file or FIFO
// in a sticky directory that all may write (fs.protected_regular,
// fs.protected_fifos), one planted there for someone else to fill stays
// refused, whatever the route of the input and whoever runs the program:
// only an open of the name that may create the file calls on that guard,
// and the kernel alone judges it, on its own ids. In a user namespace, an
// owner it does not map shows as the overflow id, 65534, which is also the
// id there of a service run as nobody.
struct GuardCase {
    const char* name;
    bool fifo;
    bool in_user_namespace;
    friend void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }
};

class FanoutGuards : public Fanout, public ::testing::WithParamInterface<GuardCase> {
protected:
    // A file or FIFO at `planted`, another user's, that anyone may write;
    // a FIFO comes with a reader, so that writing it would not wait.
    static Descriptor plant(const std::filesystem::path& planted, bool fifo) {
        std::filesystem::remove(planted);
        Descriptor reader;
        if (fifo) {
            EXPECT_EQ(mkfifo(planted.c_str(), 0666), 0) << std::strerror(errno);
            reader.reset(open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        } else {
            write_file(planted, "planted by another user\n", 0666);
        }
        EXPECT_EQ(chown(planted.c_str(), 4242, 4242), 0) << std::strerror(errno);
        return reader;
    }
};

TEST_P(FanoutGuards, KeepTheKernelsGuardOfStickyDirectories) {
    const GuardCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user and setting the guard need root";
    KernelSetting guard(c.fifo ? "/proc/sys/fs/protected_fifos" : "/proc/sys/fs/protected_regular", "1");
    if (guard.why_not()) GTEST_SKIP() << "cannot set the kernel's guard here: " << *guard.why_not();
    if (unshare_tool.missing()) GTEST_SKIP() << unshare_tool.why_missing();
    const std::filesystem::path shared = dir / "deep/er/shared";
    std::filesystem::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::filesystem::path planted = shared / "planted";
    // The planted file named from the sticky directory itself, from just
    // above it, from further up, and absolutely: whichever directory the
    // name passes through, it is the one that holds the file that counts.
    const std::vector<std::pair<std::filesystem::path, std::string>> ways{
        {shared, "planted"},
        {dir / "deep/er", "shared/planted"},
        {dir.path(), "deep/er/shared/planted"},
        {dir.path(), planted.string()},
    };
    for (const auto& [cwd, name] : ways) {
        Spec spec = c.in_user_namespace ? in_a_user_namespace(fanout({name})) : fanout({name});
        spec.cwd = cwd;
        for (const InputRoute route : both_routes) {
            SCOPED_TRACE(name + ", " + words(route));
            // Run again where something outside the suite changed the guard
            // meanwhile: that run says nothing of the program.
            Descriptor reader;
            Result result;
            if (const auto changed = guard.held_through([&] {
                    reader = plant(planted, c.fifo);
                    result = run(spec, "private\n", route);
                })) {
                ADD_FAILURE() << *changed << ", in " << KernelSetting::runs_while_changed << " runs in a row";
                continue;
            }
            if (result.exit_code != 0 && !result.err.starts_with("fanout:")) {
                GTEST_SKIP() << "cannot make a user namespace here: " << result.err;
            }
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, "fanout: " + name + ": Permission denied\n");
            if (c.fifo) {
                std::array<char, 64> got{};
                EXPECT_LE(read(reader.get(), got.data(), got.size()), 0) << "the FIFO was written";
            } else {
                EXPECT_EQ(read_file(planted), "planted by another user\n");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AnotherUsers, FanoutGuards,
    ::testing::Values(GuardCase{.name = "FileRunAsRoot", .fifo = false, .in_user_namespace = false},
                      GuardCase{.name = "FileRunAsNobodyInAUserNamespace", .fifo = false, .in_user_namespace = true},
                      GuardCase{.name = "FifoRunAsRoot", .fifo = true, .in_user_namespace = false},
                      GuardCase{.name = "FifoRunAsNobodyInAUserNamespace", .fifo = true, .in_user_namespace = true}),
    case_name);

// Where the directory a name is reached through is flipped to another, by
// a symbolic link renamed over it, just as fanout looks there again at
// another user's file it found, the file the name leads to then is the one
// written, and the one it led to at its first look is left as it was. A
// preloaded library makes the flip at that very moment, so no race is run;
// the input is a file, for which the name is looked at before it is
// opened.
TEST_F(Fanout, WritesTheFileANameLeadsToOnceItsDirectoryIsFlippedAsItLooks) {
#if defined(STATIC_PROGRAMS)
    GTEST_SKIP() << "a static program takes no preloaded library";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "another user's files are root's to make";
    for (const char* side : {"one", "two"}) {
        std::filesystem::create_directory(dir / side);
        write_file(dir / side / "f", "what was there before", 0666);
        ASSERT_EQ(chown((dir / side / "f").c_str(), 4242, 4242), 0);
    }
    std::filesystem::create_directory_symlink("one", dir / "l");
    std::filesystem::create_directory_symlink("two", dir / "l.flip");
    Spec spec = fanout({"l/f"});
    preload(spec, FLIP_AT_LOOK_PATH);
    const std::string input = random_bytes(5000);
    const Result result = run(spec, input, InputRoute::File);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "l"), "two") << "the link was not flipped";
    EXPECT_TRUE(same_bytes(read_file(dir / "two/f"), input)) << "the file the name leads to";
    EXPECT_TRUE(same_bytes(read_file(dir / "one/f"), "what was there before")) << "the file it led to before";
}

// A watcher of closes after writing (inotify's IN_CLOSE_WRITE, as incron,
// systemd path units and build watchers use) sees each file closed once,
// after all of the input was written to it, whatever the route of the input
// and whatever the file: new, existing, another user's, in a sticky
// directory, or made through a dangling link.
TEST_F(Fanout, WatchersSeeEachFileClosedOnceWhenItIsWhole) {
    const std::string input = random_bytes(5000);
    const std::vector<std::string> names{"new", "existing", "others", "sticky/existing", "link"};
    for (const InputRoute route : both_routes) {
        SCOPED_TRACE(words(route));
        const TempDir world;
        std::filesystem::create_directory(world / "sticky");
        ASSERT_EQ(chmod((world / "sticky").c_str(), 01777), 0);
        for (const char* name : {"existing", "others", "sticky/existing"}) write_file(world / name, "old", 0666);
        if (geteuid() == 0) {
            ASSERT_EQ(chown((world / "others").c_str(), 65534, 65534), 0) << std::strerror(errno);
        }
        std::filesystem::create_symlink("target", world / "link");
        const Descriptor watcher(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watcher.is_open()) << std::strerror(errno);
        std::map<int, std::string> watched;
        for (const char* directory : {"", "sticky/"}) {
            const int watch = inotify_add_watch(watcher.get(), (world / directory).c_str(), IN_CLOSE_WRITE);
            ASSERT_GE(watch, 0) << std::strerror(errno);
            watched[watch] = directory;
        }
        const Result result = run(spec_in(world, FANOUT_PATH, names), input, route);
        EXPECT_EQ(result.exit_code, 0) << result.err;

        std::map<std::string, int> closes;
        std::array<char, 64 * KiB> events{};
        const ssize_t length = read(watcher.get(), events.data(), events.size());
        for (ssize_t at = 0; at < length;) {
            inotify_event event{};
            std::memcpy(&event, events.data() + at, sizeof event);
            const std::string file = event.len > 0 ? events.data() + at + sizeof event : "";
            ++closes[watched[event.wd] + file];
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
        for (const char* name : {"new", "existing", "others", "sticky/existing", "target"}) {
            EXPECT_EQ(closes[name], 1) << name << " closed after writing";
            EXPECT_TRUE(same_bytes(read_file(world / name), input)) << name;
        }
    }
}

// --- Failing destinations ----------------------------------------------------

// A destination that fails on its first write, in the middle of the others.
TEST_F(Fanout, FullDiskIsReportedOnceWhileTheOthersGetEverything) {
    Spec spec = fanout({"before", "/dev/full", "after"});
    const std::string input = random_bytes(5000);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "fanout: /dev/full: No space left on device\n");
    EXPECT_TRUE(same_bytes(result.out, input));
    EXPECT_TRUE(same_bytes(read_file(dir / "before"), input));
    EXPECT_TRUE(same_bytes(read_file(dir / "after"), input));
}

// --- A named file that is the input ------------------------------------------

// Standard input, and the name among the files that reaches it.
struct NamedInput {
    std::string name;
    enum class Kind { File, Pipe, Fifo } input = Kind::File;
    std::vector<std::string> args;
    std::string contents = random_bytes(5000);
    std::string refused{};  // the name reported, where one is
    friend void PrintTo(const NamedInput& c, std::ostream* out) { *out << c.name; }
};

class FanoutNamedInput : public Fanout, public ::testing::WithParamInterface<NamedInput> {
protected:
    // Standard input as the row has it, holding its contents; the harness's
    // own pipe for Kind::Pipe.
    Descriptor input_of(const NamedInput& row) const {
        write_file(dir / "f", row.contents);
        std::filesystem::create_symlink("f", dir / "link");
        if (row.input == NamedInput::Kind::File) return Descriptor(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        if (row.input == NamedInput::Kind::Pipe) return {};
        return fifo_holding(dir / "p", row.contents);
    }
};

// Written into, the input would be read back forever; emptied, it would
// leave nothing to copy. Either way it is refused and the rest go on.
TEST_P(FanoutNamedInput, IsRefusedAndLeftWholeWhileTheOthersGetTheInput) {
    const NamedInput& row = GetParam();
    const Descriptor input = input_of(row);
    Spec spec = fanout(row.args);
    if (row.input != NamedInput::Kind::Pipe) {
        ASSERT_TRUE(input.is_open());
        spec.input = Stream::from(input.get());
    }
    const Result result = Process(spec).finish({.input = row.contents, .timeout = 20s});

    EXPECT_EQ(result.exit_code, row.refused.empty() ? 0 : 1);
    EXPECT_EQ(result.err, row.refused.empty() ? "" : "fanout: " + row.refused + ": input file is output file\n");
    EXPECT_TRUE(same_bytes(result.out, row.contents)) << "standard output";
    EXPECT_TRUE(same_bytes(read_file(dir / "f"), row.contents)) << "the input";
    for (const auto& name : row.args) {
        if (name == row.refused || name == "link") continue;
        EXPECT_TRUE(same_bytes(read_file(dir / name), row.contents)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, FanoutNamedInput,
    ::testing::Values(
        NamedInput{.name = "AmongOtherFiles", .args = {"other", "f", "another"}, .refused = "f"},
        NamedInput{.name = "TheOnlyFileNamed", .args = {"f"}, .refused = "f"},
        // One byte is as much to lose as many.
        NamedInput{.name = "OneByteFile", .args = {"other", "f"}, .contents = "x", .refused = "f"},
        NamedInput{.name = "ThroughASymbolicLink", .args = {"other", "link"}, .refused = "link"},
        // An empty input has nothing to lose: emptied again, it is an ordinary copy.
        NamedInput{.name = "EmptyFileIsNotRefused", .args = {"other", "f"}, .contents = ""},
        NamedInput{.name = "PipeThroughDevStdin",
                   .input = NamedInput::Kind::Pipe,
                   .args = {"other", "/dev/stdin"},
                   .refused = "/dev/stdin"},
        NamedInput{.name = "FifoByName", .input = NamedInput::Kind::Fifo, .args = {"other", "p"}, .refused = "p"}),
    case_name);

// A character device with positions, such as /dev/null or /dev/zero, is
// judged as a block device is, by where the writes land: one that is the
// input and a destination too, reached by its name or by standard output,
// writes nowhere that is still to be read, and is never refused as a file
// to be emptied would be.
TEST_F(Fanout, SeekableCharacterDeviceThatIsTheInputIsWrittenWhereItIsRead) {
    const Descriptor null(open("/dev/null", O_RDWR | O_CLOEXEC));
    Spec from_null = fanout({"/dev/null", "/dev/stdin", "copy"});
    from_null.input = Stream::from(null.get());
    from_null.output = Stream::from(null.get());
    const Result emptied = run(from_null);
    EXPECT_EQ(emptied.exit_code, 0) << emptied.err;
    EXPECT_EQ(emptied.err, "");
    EXPECT_EQ(read_file(dir / "copy"), "");

    // Endless: read until the test has seen enough of the copy, then ended.
    const Descriptor zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    Spec from_zero = fanout({"/dev/zero", "/dev/stdin"});
    from_zero.input = Stream::from(zero.get());
    Process process(from_zero);
    const std::string seen = process.receive(64 * KiB, 20s);
    kill(process.pid(), SIGTERM);
    const Result ended = process.finish();
    EXPECT_EQ(ended.err, "") << "a destination was refused";
    EXPECT_GE(seen.size(), 64 * KiB);
    EXPECT_EQ(seen.find_first_not_of('\0'), std::string::npos);
}

// What is emptied is the very file that was judged: a name made into a
// link to the input after the program first touched it leads the emptying
// to the file it judged, or is judged again and refused, never to the
// input. The program is held after each of its first calls on the name in
// turn, from the open that would have created it to the look at what it
// found, while the name is changed: strace writes a call's line whole,
// "(DELAYED)" at its end, only once it has been made.
TEST_F(Fanout, NameMadeIntoTheInputMeanwhileNeverEmptiesIt) {
    if (const auto reason = strace_cannot_inject(FANOUT_PATH)) GTEST_SKIP() << *reason;
    const std::string input = random_bytes(5000);
    for (int call = 1; call <= 6; ++call) {
        SCOPED_TRACE("held after call " + std::to_string(call) + " on f");
        for (const char* name : {"f", "other", "trace"}) std::filesystem::remove(dir / name);
        write_file(dir / "in", input);
        write_file(dir / "f", "what was there before\n");
        const Descriptor in(open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
        Spec spec = fanout({"other", "f"});
        spec.input = Stream::from(in.get());
        const Result result = run_traced_meanwhile(
            spec, {"-P", "f", "--inject=all:delay_exit=50000"}, dir / "trace", "(DELAYED)",
            [&] {
                std::filesystem::create_symlink("in", dir / "f.new");
                std::filesystem::rename(dir / "f.new", dir / "f");
            },
            {.timeout = 30s}, call);

        EXPECT_TRUE(same_bytes(read_file(dir / "in"), input)) << "the input";
        EXPECT_EQ(result.err, result.exit_code == 0 ? "" : "fanout: f: input file is output file\n");
        EXPECT_TRUE(same_bytes(result.out, input)) << "standard output";
        EXPECT_TRUE(same_bytes(read_file(dir / "other"), input)) << "other";
    }
}

TEST_F(Fanout, ShortWriteLeavesAnExactPrefixAndIsReported) {
    Spec spec = fanout({"limited"});
    spec.limits = {{RLIMIT_FSIZE, 1500}};
    spec.ignore_sigxfsz = true;
    const std::string input = random_bytes(5000);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "fanout: limited: File too large\n");
    EXPECT_TRUE(same_bytes(result.out, input));
    EXPECT_TRUE(same_bytes(read_file(dir / "limited"), input.substr(0, 1500)));
}

TEST_F(Fanout, StopsReadingOnceEveryDestinationHasFailed) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Spec spec = fanout({"missing/file"});
    spec.output = Stream::from(full);
    Process process(spec);
    close(full);

    // The input stays open: only giving up ends the program.
    const std::string input = random_bytes(2000);
    const Result result = process.finish({.input = input, .keep_input_open = true, .timeout = 20s});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "fanout: missing/file: No such file or directory\n"
              "fanout: standard output: No space left on device\n");
}

// --- Pipes and peers ---------------------------------------------------------

TEST_F(Fanout, NonBlockingPipesWithSlowPeersLoseNothing) {
    Spec spec = fanout({"copy"});
    spec.nonblocking_input = true;
    spec.nonblocking_output = true;
    const std::string input = random_bytes(512 * KiB);
    // The reader pauses long enough for the output pipe to fill, and the
    // writer for the input to run dry: both ends meet "not yet".
    const Result result =
        Process(spec).finish({.input = input, .feed = Pace{4 * KiB, 1ms}, .drain = Pace{64 * KiB, 50ms}});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, input));
    EXPECT_TRUE(same_bytes(read_file(dir / "copy"), input));
}

// A broken-pipe signal blocked at start stays blocked after a message: each
// write to the vanished reader then fails, is reported, and the files still
// get everything.
TEST_F(Fanout, BlockedBrokenPipeSignalStaysBlockedAfterAMessage) {
    Spec spec = fanout({"first", "missing/file", "second"});
    spec.output = Stream::reader_gone();
    spec.block_sigpipe = true;
    const std::string input = random_bytes(5000);
    const Result result = run(spec, input);

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "fanout: missing/file: No such file or directory\n"
              "fanout: standard output: Broken pipe\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "first"), input));
    EXPECT_TRUE(same_bytes(read_file(dir / "second"), input));
}

// A message is written with the two signals its write could raise held
// back, and their dispositions and mask are as inherited again after it: at
// their defaults, the next write to a pipe whose reader has gone, or past
// the size limit, still ends the program by that signal.
TEST_F(Fanout, SignalsAtTheirDefaultsStillEndItAfterAMessage) {
    Spec pipe_gone = fanout({"missing/file", "first"});
    pipe_gone.output = Stream::reader_gone();
    const Result after_pipe = run(pipe_gone, random_bytes(5000));
    EXPECT_EQ(after_pipe.signal, SIGPIPE) << after_pipe.err;
    EXPECT_EQ(after_pipe.err, "fanout: missing/file: No such file or directory\n");

    Spec size_limit = fanout({"missing/file", "first"});
    size_limit.limits = {{RLIMIT_FSIZE, 4096}};
    const Result after_limit = run(size_limit, random_bytes(5000));
    EXPECT_EQ(after_limit.signal, SIGXFSZ) << after_limit.err;
    EXPECT_EQ(after_limit.err, "fanout: missing/file: No such file or directory\n");
}

// Two fresh file systems number their first files alike: the same inode
// number on another device is another file, and an ordinary copy.
TEST_F(Fanout, SameInodeNumberOnAnotherFileSystemIsNotTheInput) {
    for (const char* name : {"one", "other"}) {
        std::filesystem::create_directory(dir / name);
        if (mount("tmpfs", (dir / name).c_str(), "tmpfs", 0, "size=1m") != 0) {
            GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
        }
    }
    const Unmount one(dir / "one");
    const Unmount other(dir / "other");
    const std::string input = random_bytes(5000);
    write_file(dir / "one/f", input);
    write_file(dir / "other/f", "old contents");
    struct stat read_from {};
    struct stat written_to {};
    ASSERT_EQ(stat((dir / "one/f").c_str(), &read_from), 0);
    ASSERT_EQ(stat((dir / "other/f").c_str(), &written_to), 0);
    if (read_from.st_ino != written_to.st_ino) GTEST_SKIP() << "the two file systems numbered their files apart";
    const Descriptor file(open((dir / "one/f").c_str(), O_RDONLY | O_CLOEXEC));
    Spec spec = fanout({"other/f"});
    spec.input = Stream::from(file.get());
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(dir / "other/f"), input));
}

// --- Many files --------------------------------------------------------------

std::vector<std::string> numbered_names(int count) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back("file" + std::to_string(i));
    return names;
}

rlim_t hard_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
}

struct FileCountCase {
    const char* name;
    int files;
    friend void PrintTo(const FileCountCase& c, std::ostream* out) { *out << c.name; }
};

class FanoutFileCounts : public Fanout, public ::testing::WithParamInterface<FileCountCase> {};

// The table on the stack holds standard output and 1023 files; one more
// file moves it to the heap.
TEST_P(FanoutFileCounts, EveryFileGetsTheInput) {
    if (hard_descriptor_limit() < 1400) GTEST_SKIP() << "the descriptor limit cannot be raised to 1400 here";
    const std::vector<std::string> names = numbered_names(GetParam().files);
    Spec spec = fanout(names);
    spec.limits = {{RLIMIT_NOFILE, 1400}};
    const std::string input = random_bytes(2500);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, input));
    for (const auto& name : names) ASSERT_TRUE(same_bytes(read_file(dir / name), input)) << name;
}

INSTANTIATE_TEST_SUITE_P(AroundTheTableSize, FanoutFileCounts,
                         ::testing::Values(
                             // Standard output and 1023 files fill the 1024 slots on the stack.
                             FileCountCase{.name = "FillTheStackTable", .files = 1023},
                             // One slot more than the stack holds: the table is on the heap.
                             FileCountCase{.name = "OneMoreThanTheStackTable", .files = 1024},
                             FileCountCase{.name = "TwoMoreThanTheStackTable", .files = 1025},
                             FileCountCase{.name = "Many", .files = 1200}),
                         case_name);

TEST_F(Fanout, FilesPastTheDescriptorLimitAreReportedOthersComplete) {
    if (under_memcheck()) {
        GTEST_SKIP() << "memcheck keeps the descriptors below the limit for itself, refusing them only after the "
                        "file is created";
    }
    const std::vector<std::string> names = numbered_names(1200);
    Spec spec = fanout(names);
    spec.limits = {{RLIMIT_NOFILE, 1100}};
    // The leak checker needs descriptors at exit, and this case leaves none.
    spec.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    const std::string input = random_bytes(2500);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(result.out, input));
    int reported = 0;
    for (const auto& name : names) {
        if (std::filesystem::exists(dir / name)) {
            ASSERT_TRUE(same_bytes(read_file(dir / name), input)) << name;
        } else {
            ++reported;
            EXPECT_NE(result.err.find("fanout: " + name + ": Too many open files\n"), std::string::npos) << name;
        }
    }
    EXPECT_GT(reported, 0);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), reported);
}

// Setting standard output aside, closed at start or refused, costs no
// descriptor of its own: the least descriptor limit under which every file
// still gets the input is the one it is with standard output a plain pipe.
TEST_F(Fanout, SettingStandardOutputAsideCostsNoDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own, and under the least limits never start";
#endif
    if (under_memcheck()) GTEST_SKIP() << "memcheck keeps descriptors below the limit for itself";
    const std::string input = random_bytes(2500);
    const std::vector<std::string> names = numbered_names(8);
    const std::vector<std::filesystem::path> files = in_dir(names);
    // How standard output meets the run; standard input is the file "in".
    const auto least_limit = [&](const std::function<void(Spec&, int)>& output) {
        return least_descriptor_limit(3, files, input, [&](rlim_t limit) {
            write_file(dir / "in", input);
            for (const auto& file : files) std::filesystem::remove(file);
            const Descriptor in(open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
            const Descriptor appended(open((dir / "in").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            Spec spec = fanout(names);
            spec.input = Stream::from(in.get());
            spec.limits = {{RLIMIT_NOFILE, limit}};
            spec.environment = {"ASAN_OPTIONS=detect_leaks=0"};
            output(spec, appended.get());
            run(spec);
        });
    };
    const rlim_t plain = least_limit([](Spec&, int) {});
    EXPECT_LT(plain, 64U);
    EXPECT_EQ(least_limit([](Spec& spec, int) { spec.output = Stream::closed(); }), plain) << "closed at start";
    EXPECT_EQ(least_limit([](Spec& spec, int appended) { spec.output = Stream::from(appended); }), plain)
        << "refused, as it appends to the input";
}

// A file input costs no descriptor that a pipe does not: the least limit
// under which every file gets the input is the same by both routes, for
// new files and existing ones alike, named bare, below a directory (another
// user's too, where the directory is looked at as well, as root can make
// them) or through a symbolic link, which is opened by its name. Nothing
// looked up is held once a file is open, and the last file under the
// limit, with no descriptor to spare for its reopening, is opened by its
// name instead.
// How the names of the table below lead to their files.
enum class LimitNames { New, Existing, Below, OthersBelow, Linked };

// Makes `file` as `kind` asks, before a run that names it `name` in `dir`:
// nothing there, an existing file (another user's, for OthersBelow), or a
// symbolic link to one.
void make_named_file(LimitNames kind, const std::filesystem::path& dir, const std::string& name,
                     const std::filesystem::path& file) {
    std::filesystem::remove(file);
    if (kind == LimitNames::New) return;
    write_file(file, "what was there before", 0666);
    if (kind == LimitNames::OthersBelow && chown(file.c_str(), 4242, 4242) != 0) {
        fail_system("cannot give " + file.string() + " to another user");
    }
    if (kind == LimitNames::Linked) {
        std::filesystem::remove(dir / name);
        std::filesystem::create_symlink(file.filename(), dir / name);
    }
}

TEST_F(Fanout, AFileInputCostsNoDescriptorThatAPipeDoesNot) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own, and under the least limits never start";
#endif
    if (under_memcheck()) GTEST_SKIP() << "memcheck keeps descriptors below the limit for itself";
    const std::string input = random_bytes(2500);
    using Names = LimitNames;
    const auto least_limit = [&](InputRoute route, Names kind) {
        std::vector<std::string> names = numbered_names(24);
        if (kind == Names::Below || kind == Names::OthersBelow) {
            std::filesystem::create_directories(dir / "below");
            for (std::string& name : names) name.insert(0, "below/");
        }
        std::vector<std::filesystem::path> files = in_dir(names);
        if (kind == Names::Linked) {
            for (std::filesystem::path& file : files) file += ".target";
        }
        return least_descriptor_limit(names.size(), files, input, [&](rlim_t limit) {
            for (std::size_t i = 0; i < files.size(); ++i) make_named_file(kind, dir.path(), names[i], files[i]);
            Spec spec = fanout(names);
            spec.limits = {{RLIMIT_NOFILE, limit}};
            run(spec, input, route);
        });
    };
    const rlim_t plain = least_limit(InputRoute::Pipe, Names::New);
    EXPECT_LT(plain, 64U);
    EXPECT_EQ(least_limit(InputRoute::File, Names::New), plain) << "new files from a file";
    std::vector<std::pair<Names, const char*>> kinds{{Names::Existing, "existing files"},
                                                     {Names::Below, "existing files below a directory"},
                                                     {Names::Linked, "symbolic links to existing files"}};
    if (geteuid() == 0) kinds.emplace_back(Names::OthersBelow, "another user's files below a directory");
    for (const auto& [kind, words] : kinds) {
        EXPECT_EQ(least_limit(InputRoute::Pipe, kind), plain) << words << " from a pipe";
        EXPECT_EQ(least_limit(InputRoute::File, kind), plain) << words << " from a file";
    }
}

// Once standard output is refused, it stays set aside: no file takes its
// number, so a later name for it fails, and no file gets the copy twice.
TEST_F(Fanout, RefusedStandardOutputStaysSetAside) {
    const std::string input = random_bytes(2500);
    write_file(dir / "in", input);
    const Descriptor in(open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    const Descriptor appended(open((dir / "in").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    Spec spec = fanout({"a", "/dev/stdout", "b"});
    spec.input = Stream::from(in.get());
    spec.output = Stream::from(appended.get());
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "fanout: standard output: input file is output file\n"
              "fanout: /dev/stdout: No such device or address\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), input)) << "the input";
    EXPECT_TRUE(same_bytes(read_file(dir / "a"), input)) << "a";
    EXPECT_TRUE(same_bytes(read_file(dir / "b"), input)) << "b";
}

TEST_F(Fanout, MakesNoHeapAllocationWith1023Files) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes allocate for themselves";
#endif
#if defined(STATIC_PROGRAMS)
    GTEST_SKIP() << "memcheck cannot see the allocator of a static program";
#endif
#if defined(EMULATOR)
    GTEST_SKIP() << "valgrind cannot run a program built for another machine (" EMULATOR " runs it here)";
#endif
    if (valgrind_tool.missing()) GTEST_SKIP() << valgrind_tool.why_missing() << "; heap use not checked";
    if (hard_descriptor_limit() < 1400) GTEST_SKIP() << "the descriptor limit cannot be raised to 1400 here";
    Spec spec = outside_memcheck(valgrind_tool, {"--tool=memcheck", "--error-exitcode=99", FANOUT_PATH});
    const std::vector<std::string> names = numbered_names(1023);
    spec.args.insert(spec.args.end(), names.begin(), names.end());
    spec.cwd = dir.path();
    spec.limits = {{RLIMIT_NOFILE, 1400}};
    const std::string input = random_bytes(3000);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(same_bytes(result.out, input));
    EXPECT_NE(result.err.find("total heap usage: 0 allocs, 0 frees, 0 bytes allocated"), std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace test
