// SPDX-License-Identifier: MIT
// fanout's names as a case's world makes them: the files, links, FIFOs and
// directories they lead to, how a message shows each, and the destination
// each is, unless it leads to the input itself.

#include "names.hpp"
#include "harness/fail_system.hpp"
#include "harness/files.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace test::explore {

void made_long_ago(const std::filesystem::path& at, const std::string& contents) {
    write_file(at, contents);
    std::filesystem::last_write_time(at,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
}

void give_to_the_owner(const Case& c, const std::filesystem::path& at) {
    if (c.owner != Owner::AnotherUser) return;
    if (lchown(at.c_str(), another_user, another_user) != 0 || chmod(at.c_str(), 0666) != 0) {
        fail_system("cannot give " + at.string() + " to another user");
    }
}

namespace {

// A name as the world makes it: the path given, how a message shows it,
// what the file held before, and whether it is a destination of its own
// (not where it leads to the input, which the input's own promise covers).
struct MadeName {
    std::string path;
    std::string shown{};
    std::optional<std::string> before{};
    bool destination = true;
    std::string lands_in{};             // where the bytes land, in the case's directory, where that is not `path`
    bool in_a_directory_below = false;  // of the test's own, below where the case's files live
    bool leads_there = false;           // a link to a file where the case's files live
    std::function<std::optional<std::string>()> left_behind{};  // the file it may no longer lead to

    // Whether the name's file is where the case's files live, itself or
    // through a link.
    [[nodiscard]] bool in_the_place(const std::string& prefix) const { return path.starts_with(prefix) || leads_there; }
};

// A file that exists before the run, where the case's files live.
MadeName existing_file(const Case& c, World& w, const std::string& name, const std::string& contents) {
    made_long_ago(w.made_at / name, contents);
    give_to_the_owner(c, w.made_at / name);
    return {.path = w.place_prefix + name, .before = contents};
}

// What an existing file holds: on an overlay's lower layer, more than its
// upper layer could take, so that copying its data up would show.
std::string existing_contents(const Case& c, const std::string& number) {
    return c.place == Place::OverlayLower ? std::string(2 * MiB, 'o') : "what e" + number + " held\n";
}

// An existing file in a directory of its own, whose name is the start of
// every such directory's before it: "ppp/e0", then "pp/e1". Where the
// case's files live, unless that is the tests' FUSE file system, which
// serves no directories.
MadeName below_a_prefix(const Case& c, World& w, const std::string& number) {
    const std::size_t index = std::stoul(number);
    const std::string directory = std::string(index < 31 ? 32 - index : 1, 'p');
    const std::filesystem::path within = c.on_fuse() ? w.dir.path() : w.made_at;
    const std::string prefix = c.on_fuse() ? "" : w.place_prefix;
    std::filesystem::create_directory(within / directory);
    const std::string file = directory + "/e" + number;
    const std::string contents = existing_contents(c, number);
    made_long_ago(within / file, contents);
    give_to_the_owner(c, within / file);
    return {.path = prefix + file, .before = contents, .in_a_directory_below = true};
}

// A symbolic link in the test's directory to an existing file where the
// case's files live: the kernel's guard judges the file it leads to, in
// its own directory. Not to one on the tests' FUSE file system, which takes
// no file but one opened to be emptied; and small, so that an overlay
// copies it up whole as it is cut.
MadeName link_to_an_existing_file(const Case& c, World& w, const std::string& number) {
    const std::string target = (c.on_fuse() ? "" : w.place_prefix) + "e" + number;
    const std::filesystem::path at = c.on_fuse() ? w.dir / ("e" + number) : w.made_at / ("e" + number);
    const std::string contents = "what z" + number + " led to\n";
    made_long_ago(at, contents);
    give_to_the_owner(c, at);
    std::filesystem::create_symlink(target, w.dir / ("z" + number));
    return {.path = "z" + number,
            .before = contents,
            .lands_in = std::filesystem::path(target).relative_path(),
            .leads_there = !c.on_fuse()};
}

// An existing file named through a symbolic link to its directory,
// "l0/e0", with a directory beside it that holds a file of the same name
// and bytes, and a link to that one waiting as "l0.flip". Where fanout
// opens the link's directory to look again at the file in it, the library
// preloaded for the name flips the link there first. So the name leads to
// one file at its look and to the other at its look again; whichever the
// link leads to once the run is over is the name's, and the other is left
// as it was. In the test's directory, whatever the place: the flip is of
// directories, which the tests' FUSE file system does not serve.
MadeName link_flipped_at_its_look(const Case& c, World& w, const std::string& number) {
    const std::string link = "l" + number;
    const std::string file = "e" + number;
    const std::string contents = "what " + link + "/" + file + " held\n";
    for (const char* side : {".one", ".two"}) {
        std::filesystem::create_directory(w.dir / (link + side));
        made_long_ago(w.dir / (link + side) / file, contents);
        give_to_the_owner(c, w.dir / (link + side) / file);
    }
    std::filesystem::create_directory_symlink(link + ".one", w.dir / link);
    std::filesystem::create_directory_symlink(link + ".two", w.dir / (link + ".flip"));
    return {.path = link + "/" + file,
            .before = contents,
            .left_behind = [at = w.dir.path(), link, file]() -> std::optional<std::string> {
                std::error_code error;
                const bool flipped = !std::filesystem::is_symlink(at / (link + ".flip"), error);
                return file_bytes(at / (link + (flipped ? ".one" : ".two")) / file);
            }};
}

MadeName make_name(Name name, const std::string& number, const Case& c, World& w) {
    switch (name) {
        case Name::New:
        case Name::Repeated:
            break;
        case Name::Existing:
            return existing_file(c, w, "e" + number, existing_contents(c, number));
        case Name::ExistingEmpty:
            return existing_file(c, w, "e" + number, "");
        case Name::HardLinkToTheInput:
            std::filesystem::create_hard_link(w.dir / "in", w.dir / ("h" + number));
            return {.path = "h" + number, .destination = false};
        case Name::SymbolicLinkToTheInput:
            std::filesystem::create_symlink(w.stored, w.dir / ("s" + number));
            return {.path = "s" + number, .destination = false};
        case Name::SecondDeviceNode: {
            struct stat device {};
            if (stat(w.stored.c_str(), &device) != 0 ||
                mknod((w.dir / ("d" + number)).c_str(), S_IFBLK | 0600, device.st_rdev) != 0) {
                fail_system("mknod");
            }
            return {.path = "d" + number, .destination = false};
        }
        case Name::DevStdin:
            return {.path = "/dev/stdin", .destination = false};
        case Name::ProcSelfFd0:
            return {.path = "/proc/self/fd/0", .destination = false};
        case Name::TheInputFifo:
            return {.path = "p", .destination = false};
        case Name::Directory:
            return {.path = "."};
        case Name::LongerThanAPage:
            return {.path = std::string(5000, 'l') + number};
        case Name::SlowFifo: {
            // Where the case's files live, where that is a directory of the
            // test's own.
            const std::filesystem::path within = c.plain_directory() ? w.made_at : w.dir.path();
            const std::string path = (c.plain_directory() ? w.place_prefix : "") + "f" + number;
            if (mkfifo((within / ("f" + number)).c_str(), 0644) != 0) {
                fail_system("mkfifo");
            }
            give_to_the_owner(c, within / ("f" + number));
            w.slow_readers.push_back(std::make_unique<SlowReader>(within / ("f" + number)));
            return {.path = path, .before = ""};
        }
        case Name::Unwritable:
            return {.path = "missing/u" + number};
        case Name::NamedEscapes:
        case Name::NamedEscapesUnopenable: {
            // What the escaper names (a tab, a backslash, a line break), and
            // a line separator, shown byte by byte on any terminal.
            const std::string raw = "t\tb\\n\n\xe2\x80\xa8";
            const std::string shown = R"(t\tb\\n\n\xe2\x80\xa8)";
            const std::string within = name == Name::NamedEscapes ? w.place_prefix : "missing/";
            return {.path = within + raw + number, .shown = within + shown + number};
        }
        case Name::DanglingLink:
            // Opened, the link makes the file it leads to.
            std::filesystem::create_symlink("t" + number, w.dir / ("l" + number));
            return {.path = "l" + number, .lands_in = "t" + number};
        case Name::Deep: {
            const std::string deep = "d" + number + "/x/y/e" + number;
            std::filesystem::create_directories(w.dir / ("d" + number + "/x/y"));
            const std::string contents = "what " + deep + " held\n";
            made_long_ago(w.dir / deep, contents);
            give_to_the_owner(c, w.dir / deep);
            return {.path = "d" + number + "/x/../x//y/e" + number, .before = contents, .lands_in = deep};
        }
        case Name::BelowAPrefix:
            return below_a_prefix(c, w, number);
        case Name::LinkToAnExistingFile:
            return link_to_an_existing_file(c, w, number);
        case Name::LinkFlippedAtItsLook:
            return link_flipped_at_its_look(c, w, number);
        case Name::TrailingSlash: {
            // Not a directory: nothing opens it.
            const std::string contents = "what e" + number + " held\n";
            made_long_ago(w.dir / ("e" + number), contents);
            give_to_the_owner(c, w.dir / ("e" + number));
            return {.path = "e" + number + "/", .before = contents, .lands_in = "e" + number};
        }
        case Name::LongerThanTheKernelTakes: {
            // A directory part of about 4000 bytes, "." after "." below a
            // directory of the test's own, and a last component of 200:
            // each part fits what the kernel takes, the whole name does not.
            const std::string directory = "k" + number;
            const std::string file = std::string(200 - number.size(), 'k') + number;
            std::filesystem::create_directory(w.dir / directory);
            const std::string contents = "what " + file + " held\n";
            made_long_ago(w.dir / directory / file, contents);
            give_to_the_owner(c, w.dir / directory / file);
            std::string path = directory;
            while (path.size() < 4000) path += "/.";
            return {.path = path + "/" + file, .before = contents, .lands_in = directory + "/" + file};
        }
        case Name::Hostile:
        case Name::HostileUnopenable: {
            // Escape and all else below 0x20; from 0x80 up a well-formed
            // sequence that an 8-bit terminal would take 0x9b of as a
            // control, and the last C1 control, U+009F, which a UTF-8
            // terminal takes as one.
            const std::string raw = "x\x1b[1m\xc3\x9b\xc2\x9f";
            const std::string shown = c.utf8() ? "x\\x1b[1m\xc3\x9b\\xc2\\x9f" : R"(x\x1b[1m\xc3\x9b\xc2\x9f)";
            const std::string within = name == Name::Hostile ? w.place_prefix : "missing/";
            return {.path = within + raw + number, .shown = within + shown + number};
        }
    }
    return {.path = w.place_prefix + "n" + number};
}

// A name as the case's input lets it be made: one that would lead to an
// input that is not there is a new file. A link leads to the input only
// where it is stored; a hard link to a block device's file would lead past
// it.
Name as_made(Name name, const Case& c) {
    const bool no_such_input = (name == Name::HardLinkToTheInput && !c.file_input()) ||
                               (name == Name::SymbolicLinkToTheInput && !c.stored_input()) ||
                               (name == Name::SecondDeviceNode && c.input != Input::BlockDevice) ||
                               (name == Name::TheInputFifo && c.input != Input::Fifo);
    return no_such_input ? Name::New : name;
}

// What the directory a name is made in asks of its destination: another
// user's file or FIFO in the sticky directory is under the kernel's guard
// where that of its kind is on; a new file in the setgid directory takes
// the directory's group.
void judge_by_the_place(const Case& c, const World& w, Name name, const MadeName& made, Destination& destination) {
    const bool in_the_place = made.in_the_place(w.place_prefix);
    const bool right_there = in_the_place && !made.in_a_directory_below;
    destination.guarded = c.guard && c.place == Place::StickyDirectory && right_there && made.before &&
                          c.owner == Owner::AnotherUser &&
                          (name == Name::SlowFifo ? w.fifo_guard : w.regular_guard) > 0;
    destination.in_setgid_directory = c.place == Place::SetgidDirectory && in_the_place && !made.before;
    const bool existing_file =
        name == Name::Existing || name == Name::ExistingEmpty || name == Name::Deep || name == Name::BelowAPrefix;
    const bool guard_could_apply = c.owner == Owner::AnotherUser && c.place == Place::StickyDirectory && right_there;
    // Where nothing but the names decides how each is opened.
    const bool only_the_names_decide = !c.descriptor_limit && !c.fault && !c.meanwhile;
    destination.opened_again =
        existing_file && !guard_could_apply && !c.on_fuse() && !c.proc_hidden && only_the_names_decide;
    destination.opened_by_its_name = name == Name::LinkToAnExistingFile && c.file_input() && only_the_names_decide;
}

}  // namespace

void set_up_names(const Case& c, World& w) {
    std::optional<Destination> previous;
    std::string previous_path;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        const Name name = as_made(c.names[i], c);
        if (name == Name::Repeated && previous) {
            w.spec.args.push_back(previous_path);
            w.destinations.push_back(*previous);
            continue;
        }
        const MadeName made = make_name(name, std::to_string(i), c, w);
        w.spec.args.push_back(made.path);
        w.could_feed[made.shown.empty() ? made.path : made.shown] = name_could_feed(c, name);
        // Opened anew, a block device is written from its start: each chunk
        // lands on bytes already read, as the rule lets it.
        if (c.input == Input::BlockDevice && opens_the_input_device(name)) w.written_back_at = 0;
        if (!made.destination) continue;
        Destination destination{.subject = made.shown.empty() ? made.path : made.shown,
                                .before = made.before,
                                .left_behind = made.left_behind};
        judge_by_the_place(c, w, name, made, destination);
        if (name == Name::SlowFifo) {
            // Named twice, a FIFO would take each chunk twice: the name
            // after it is a new file instead.
            destination.held = [reader = w.slow_readers.back().get()] { return reader->finish(); };
            w.destinations.push_back(destination);
            previous.reset();
            continue;
        }
        // Relative to the test's directory, where the program's root is.
        const std::string lands_in =
            std::filesystem::path(made.lands_in.empty() ? made.path : made.lands_in).relative_path();
        if (name != Name::Directory) destination.file = w.dir / lands_in;
        destination.close_fails = c.place == Place::FuseFailingClose && made.in_the_place(w.place_prefix);
        destination.held = [&w, path = lands_in, name]() -> std::optional<std::string> {
            if (name == Name::Directory) return "";
            return file_bytes(w.dir / path).value_or("");
        };
        w.destinations.push_back(destination);
        previous = destination;
        previous_path = made.path;
    }
}

}  // namespace test::explore
