// SPDX-License-Identifier: MIT
// Setting a case's world up: its input, standard output and error, where
// fanout's files live, and the process's own settings; fanout's names are
// made in names.cpp.

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/fail_system.hpp"
#include "harness/files.hpp"
#include "harness/mounts.hpp"
#include "harness/preload.hpp"
#include "harness/run.hpp"
#include "harness/terminal.hpp"
#include "harness/worlds.hpp"
#include "meanwhile.hpp"
#include "names.hpp"
#include "world.hpp"

namespace test::explore {

std::optional<std::string> laid_over(const World& w, const std::string& now) {
    const std::string& before = *w.input_before;
    if (!w.written_back_at) return now == before ? std::optional<std::string>("") : std::nullopt;
    const std::size_t at = *w.written_back_at;
    if (now.size() != before.size()) return std::nullopt;
    std::size_t laid = 0;
    while (laid < w.copied.size() && now[at + laid] == w.copied[laid]) ++laid;
    // Where the copy happens to match the old bytes, the longest prefix is
    // taken; what follows must be the old bytes.
    for (std::size_t i = 0; i < now.size(); ++i) {
        if ((i < at || i >= at + laid) && now[i] != before[i]) return std::nullopt;
    }
    return w.copied.substr(0, laid);
}

// The bytes at path, or nullopt where there is no regular file.
std::optional<std::string> file_bytes(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return read_file(path);
}

namespace {

Stream handed(World& world, int fd) {
    world.handed_over.emplace_back(fd);
    return Stream::from(fd);
}

// The case's input: bytes of every value, zero bytes among them, with a
// line break every 256 bytes or so; or lines of text a few dozen bytes
// long, as a terminal mostly shows.
std::string input_bytes(const Case& c) {
    if (!c.text) return random_bytes(c.size, c.seed);
    std::string text = random_bytes(c.size, c.seed);
    for (char& ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        ch = byte % 40 == 0 ? '\n' : static_cast<char>(' ' + byte % 95);
    }
    return text;
}

// The input named as the program's argument, with standard input closed
// or fed bytes the program must not copy.
void name_the_input(const Case& c, World& w, const std::string& name) {
    w.spec.args = {name};
    w.input_subject = name;
    if (c.standard_input_closed) {
        w.spec.input = Stream::closed();
    } else {
        w.fed = "standard input is not the input";
    }
}

// An input stored in the file in, or on a block device on it, read from
// where the case says.
void set_up_stored_input(const Case& c, World& w) {
    const std::filesystem::path in = w.dir / "in";
    const std::string contents = c.input == Input::GrowingFile ? "" : input_bytes(c);
    write_file(in, contents);
    if (c.input == Input::BlockDevice) {
        w.loop.emplace(in);
        if (!w.loop->why_not().empty()) throw std::runtime_error(w.loop->why_not());
        w.stored = w.loop->path();
    }
    if (c.input == Input::GrowingFile) w.grown = input_bytes(c);
    const std::string at_run = c.input == Input::GrowingFile ? w.grown : contents;
    w.input_before = at_run;
    std::size_t position = 0;
    if (c.position == Position::Middle) position = contents.size() / 2;
    if (c.position == Position::End) position = contents.size();
    w.copied = at_run.substr(position);
    if (c.by_name) {
        name_the_input(c, w, w.stored);
        return;
    }
    const int flags = c.output == Output::InputSharedPosition ? O_RDWR : O_RDONLY;
    const int fd = open((w.dir / w.stored).c_str(), flags | O_CLOEXEC);
    lseek(fd, static_cast<off_t>(position), SEEK_SET);
    w.spec.input = handed(w, fd);
}

void set_up_input(const Case& c, World& w) {
    switch (c.input) {
        case Input::File:
        case Input::GrowingFile:
        case Input::BlockDevice:
            set_up_stored_input(c, w);
            break;
        case Input::Pipe:
            w.fed = input_bytes(c);
            w.copied = w.fed;
            w.spec.nonblocking_input = c.nonblocking_input;
            // showfile owes a terminal each line as it comes: the writer
            // keeps it waiting after a few lines, then feeds it in bulk.
            if (!c.fanout() && c.output == Output::Terminal) w.feed = Pace({{300, 20ms}, {64 * KiB, 0ms}});
            break;
        case Input::Fifo: {
            w.copied = input_bytes(c);
            w.spec.input = handed(w, fifo_holding(w.dir / "p", w.copied, c.nonblocking_input).release());
            break;
        }
        case Input::Socket: {
            w.copied = input_bytes(c);
            std::array<int, 2> ends{};
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) fail_system("socketpair");
            const Descriptor ours(ends[0]);
            [[maybe_unused]] const ssize_t filled = write(ours.get(), w.copied.data(), w.copied.size());
            shutdown(ours.get(), SHUT_WR);
            if (c.nonblocking_input) set_nonblocking(ends[1]);
            w.spec.input = handed(w, ends[1]);
            break;
        }
        case Input::Terminal:
            w.copied = input_bytes(c);
            w.keyboard.emplace(TerminalMode::Lines);
            if (c.nonblocking_input) set_nonblocking(w.keyboard->screen());
            w.spec.input = Stream::from(w.keyboard->screen());
            break;
        case Input::NullDevice:
            w.spec.input = handed(w, open("/dev/null", O_RDONLY | O_CLOEXEC));
            break;
        case Input::Endless: {
            std::array<int, 2> ends{};
            if (pipe2(ends.data(), O_CLOEXEC) != 0) fail_system("pipe2");
            w.spec.input = handed(w, ends[0]);
            set_nonblocking(ends[1]);
            w.endless = std::make_unique<EndlessWriter>(Descriptor(ends[1]));
            break;
        }
        case Input::Closed:
            w.spec.input = Stream::closed();
            if (!c.fanout() && c.closed_one_named) {
                w.spec.args = {path_of_the_closed_one(c)};
                w.input_subject = w.spec.args.front();
            }
            break;
        case Input::Directory: {
            // Named, or on standard input: either way its first read fails.
            std::filesystem::create_directory(w.dir / "indir");
            if (!c.by_name) {
                w.spec.input = handed(w, open((w.dir / "indir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                break;
            }
            name_the_input(c, w, "indir");
            break;
        }
        case Input::MissingFile:
            w.spec.args = {"no-such-input"};
            w.input_subject = "no-such-input";
            w.fed = "standard input is not the input";
            break;
    }
}

void set_up_output(const Case& c, World& w) {
    Destination output{.subject = "standard output", .any_message_names_it = !c.fanout()};
    // showfile names its input where it refuses its output.
    w.could_feed[c.fanout() ? "standard output" : w.input_subject] = output_could_feed(c);
    const std::filesystem::path in = w.dir / w.stored;
    const std::size_t position = w.input_before ? w.input_before->size() - w.copied.size() : 0;
    switch (c.output) {
        case Output::Pipe:
        case Output::StallingPipe:
            w.spec.nonblocking_output = c.nonblocking_output;
            if (c.output == Output::StallingPipe) w.drain = Pace({{4 * KiB, 300ms}, {MiB, 0ms}, {MiB, 0ms}});
            output.held = [&w] { return std::optional<std::string>(w.result.out); };
            break;
        case Output::File:
            // Where the case's files live: opened by open_output_in_the_place.
            output.held = [&w] { return file_bytes(w.in_the_place("out")); };
            output.close_fails = c.place == Place::FuseFailingClose;
            break;
        case Output::InputAppended:
        case Output::InputAhead:
        case Output::InputBehind:
        case Output::InputAtTheReadPosition: {
            const int flags = c.output == Output::InputAppended ? O_WRONLY | O_APPEND : O_WRONLY;
            const int fd = open(in.c_str(), flags | O_CLOEXEC);
            std::size_t writing = position;
            if (c.output == Output::InputAhead) writing = position + 1 + c.seed % 4096;
            // A device has no position past its end.
            if (c.input == Input::BlockDevice) writing = std::min(writing, w.input_before->size());
            if (c.output == Output::InputBehind)
                writing = position - std::min<std::size_t>(position, 1 + c.seed % 4096);
            if (lseek(fd, static_cast<off_t>(writing), SEEK_SET) < 0) {
                fail_system("lseek");
            }
            w.spec.output = handed(w, fd);
            // Written behind or at the reading position, each chunk lands on
            // bytes already read: the file ends as the copy, or a prefix of
            // it, laid over it there. A block device takes no appending: it
            // is written at the position, here the reading position.
            const bool appended_to_a_device = c.output == Output::InputAppended && c.input == Input::BlockDevice;
            if (c.output == Output::InputBehind || c.output == Output::InputAtTheReadPosition || appended_to_a_device) {
                w.written_back_at = writing;
            }
            output.held = [&w] { return laid_over(w, read_file(w.dir / "in")); };
            break;
        }
        case Output::InputSharedPosition:
            w.spec.output = w.spec.input;
            output.held = [&w] { return laid_over(w, read_file(w.dir / "in")); };
            break;
        case Output::FullDevice:
            w.spec.output = handed(w, open("/dev/full", O_WRONLY | O_CLOEXEC));
            output.held = [] { return std::optional<std::string>(""); };
            break;
        case Output::Closed:
            w.spec.output = Stream::closed();
            output.held = [] { return std::optional<std::string>(""); };
            break;
        case Output::ReaderGone:
            w.spec.output = Stream::reader_gone();
            output.held = [] { return std::optional<std::string>(""); };
            break;
        case Output::TheInputFifo: {
            // Its reader is the program's input, so it opens without waiting.
            const int fd = open((w.dir / "p").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (!c.nonblocking_output) fcntl(fd, F_SETFL, 0);
            w.spec.output = handed(w, fd);
            // What the program writes there it would read again itself.
            output.held = [] { return std::optional<std::string>(""); };
            break;
        }
        case Output::Terminal:
        case Output::HungUpTerminal:
        case Output::TerminalHangingUp:
            w.terminal.emplace();
            w.spec.output = Stream::from(w.terminal->screen());
            output.held = [&w] { return std::optional<std::string>(w.on_terminal); };
            // Hung up before the program starts, every write it makes there
            // fails, as a closed session's does: each must be reported.
            if (c.output == Output::HungUpTerminal) w.terminal->hang_up();
            // Hung up while it writes, what its last writes left in the
            // terminal's buffer is lost with no one to tell: the screen
            // cannot be judged, only the rest of the run.
            if (c.output == Output::TerminalHangingUp) output.held = [] { return std::optional<std::string>(); };
            break;
    }
    w.destinations.push_back(std::move(output));
}

void set_up_error(const Case& c, World& w) {
    switch (c.error) {
        case Error::Pipe:
            break;
        case Error::File:
            w.spec.error = handed(w, open((w.dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            // Under a size limit, a message may not fit.
            w.messages_seen = !c.size_limit;
            break;
        case Error::Closed:
            w.spec.error = Stream::closed();
            w.messages_seen = false;
            break;
        case Error::ReaderGone:
            w.spec.error = Stream::reader_gone();
            w.messages_seen = false;
            break;
        case Error::FileAtTheSizeLimit:
            write_file(w.dir / "err", std::string(*c.size_limit, 'm'));
            w.spec.error = handed(w, open((w.dir / "err").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            w.messages_seen = false;
            break;
    }
}

// The kernel's guard the case sets, taken before anything is made, and
// the value of each guard while it runs.
void set_up_guard(const Case& c, World& w) {
    const auto value_of = [](const char* path) { return std::stoi(read_file(path)); };
    constexpr const char* regular = "/proc/sys/fs/protected_regular";
    constexpr const char* fifos = "/proc/sys/fs/protected_fifos";
    if (c.guard) {
        w.guard.emplace(c.guard->fifos ? fifos : regular, std::to_string(c.guard->value));
        if (w.guard->why_not()) throw std::runtime_error("cannot set the kernel's guard: " + *w.guard->why_not());
    }
    w.regular_guard = value_of(regular);
    w.fifo_guard = value_of(fifos);
}

// Mounts what the case's files live on; an overlay's lower layer, and the
// directory the FUSE file system serves, are filled first and mounted by
// mount_the_place once the names are made.
void set_up_place(const Case& c, World& w) {
    w.made_at = w.dir.path();
    set_up_guard(c, w);
    if (c.place == Place::Here) return;
    // The program's root, where it runs: its files are named from "/".
    if (c.place == Place::RootOfItsOwn) {
        w.place_prefix = "/";
        return;
    }
    const auto mounted = [&w](const char* type, const std::filesystem::path& at, const std::string& options) {
        std::filesystem::create_directories(at);
        if (mount(type, at.c_str(), type, 0, options.c_str()) != 0) {
            fail_system(std::string("cannot mount ") + type);
        }
        w.mounts.push_back(std::make_unique<Unmount>(at));
    };
    w.place_prefix = "fs/";
    w.made_at = w.dir / "fs";
    if (c.place == Place::StickyDirectory) {
        // Below one that is not: the directory that holds the file is the
        // one that counts, not the first one its name passes through.
        w.place_prefix = "up/sticky/";
        w.made_at = w.dir / "up/sticky";
    }
    if (c.place == Place::LinkedDirectory) {
        w.made_at = w.dir / "real";
        std::filesystem::create_symlink("real", w.dir / "fs");
    }
    // The FUSE file system is mounted there once the names are made.
    if (c.plain_directory() || c.on_fuse()) {
        std::filesystem::create_directories(w.made_at);
        return;
    }
    // A tmpfs's root is sticky and anyone's to write unless told otherwise:
    // then the kernel's guard, which the case does not hold, would judge
    // another user's files there.
    if (c.place == Place::SmallTmpfs) {
        mounted("tmpfs", w.made_at, "size=256k,mode=0755");
        return;
    }
    const std::filesystem::path layers = w.dir / "layers";
    mounted("tmpfs", layers / "upper", "size=1m");
    for (const char* layer : {"lower", "upper/data", "upper/work"}) std::filesystem::create_directories(layers / layer);
    std::filesystem::create_directories(w.made_at);
    w.made_at = layers / "lower";
    w.overlay_options = "lowerdir=" + (layers / "lower").string() + ",upperdir=" + (layers / "upper/data").string() +
                        ",workdir=" + (layers / "upper/work").string();
}

void mount_the_place(const Case& c, World& w) {
    if (c.on_fuse()) {
        const auto mode = static_cast<std::size_t>(c.place) - static_cast<std::size_t>(Place::FuseStaleSize);
        w.fuse.emplace(w.made_at, std::vector<std::string>{fuse_options.at(mode)});
        if (w.fuse->why_not()) throw std::runtime_error(*w.fuse->why_not());
        return;
    }
    if (w.overlay_options.empty()) return;
    if (mount("overlay", (w.dir / "fs").c_str(), "overlay", 0, w.overlay_options.c_str()) != 0) {
        fail_system("cannot mount an overlay");
    }
    w.mounts.push_back(std::make_unique<Unmount>(w.dir / "fs"));
}

// Standard output as a file lives where the case's files do, once that is
// mounted.
void open_output_in_the_place(const Case& c, World& w) {
    if (c.output != Output::File) return;
    const std::filesystem::path out = w.in_the_place("out");
    w.spec.output = handed(w, open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Everything the test made given to nobody, where nobody runs the program:
// all but what the case gives to another user, and the program itself,
// copied in. The sticky directory is root's, as /tmp is, and the setgid
// one another group's; anyone may write in both.
void set_up_users(const Case& c, World& w) {
    if (c.runner == Runner::Nobody) as_nobody_in(w.spec, w.dir.path());
    if (c.place == Place::StickyDirectory &&
        (lchown(w.made_at.c_str(), 0, 0) != 0 || chmod(w.made_at.c_str(), 01777) != 0)) {
        fail_system("cannot make the sticky directory");
    }
    if (c.place == Place::SetgidDirectory) {
        if (geteuid() == 0 && lchown(w.made_at.c_str(), static_cast<uid_t>(-1), another_group) != 0) {
            fail_system("cannot give the setgid directory to another group");
        }
        if (chmod(w.made_at.c_str(), 02777) != 0) fail_system("cannot make the setgid directory");
    }
}

// Where the program runs in a user namespace, or with /proc hidden, it is
// the last word of what runs it.
void set_up_wrapping(const Case& c, World& w) {
    if (c.runner == Runner::NobodyInAUserNamespace) w.spec = in_a_user_namespace(std::move(w.spec));
    if (c.proc_hidden) w.spec = without_proc(std::move(w.spec), c.strangers_proc);
}

void set_up_process(const Case& c, World& w) {
    w.spec.umask = c.umask;
    // With no limit of the case's own, one far above any input, so that a
    // program feeding its own input stops there rather than at a full disk.
    w.spec.limits.emplace_back(RLIMIT_FSIZE, c.size_limit.value_or(16 * MiB));
    if (c.descriptor_limit) w.spec.limits.emplace_back(RLIMIT_NOFILE, *c.descriptor_limit);
    w.spec.sockets = c.sockets;
    w.spec.ignore_sigpipe = c.ignore_sigpipe;
    w.spec.ignore_sigxfsz = c.ignore_sigxfsz;
    const Locale& locale = locales.at(c.locale);
    w.spec.environment.insert(w.spec.environment.end(),
                              {std::string("LC_ALL=") + locale.all, std::string("LC_CTYPE=") + locale.ctype,
                               std::string("LANG=") + locale.lang});
    if (c.flaky) preload(w.spec, FLAKY_IO_PATH);
    if (c.flips_at_the_look() && std::ranges::count(c.names, Name::LinkFlippedAtItsLook) > 0) {
        preload(w.spec, FLIP_AT_LOOK_PATH);
    }
}

}  // namespace

void set_up(const Case& c, World& w) {
    w.spec = spec_in(w.dir, c.fanout() ? FANOUT_PATH : SHOWFILE_PATH);
    set_up_input(c, w);
    set_up_output(c, w);
    set_up_error(c, w);
    set_up_place(c, w);
    set_up_names(c, w);
    // Named, a closed standard descriptor leads nowhere: no destination.
    if (c.fanout() && c.closed_one_named) w.spec.args.push_back(path_of_the_closed_one(c));
    set_up_meanwhile(c, w);
    mount_the_place(c, w);
    open_output_in_the_place(c, w);
    set_up_users(c, w);
    set_up_process(c, w);
    set_up_wrapping(c, w);
}

}  // namespace test::explore
