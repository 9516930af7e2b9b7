// SPDX-License-Identifier: MIT
// The names fanout opens after a FIFO it waits on, and what changes in the
// world while it waits: the later names meet the world as it is once the
// FIFO's reader has come.

#include "meanwhile.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/fail_system.hpp"
#include "harness/mounts.hpp"
#include "names.hpp"

namespace test::explore {
namespace {

// Where the names after the FIFO live, and where the FIFO is.
struct Layout {
    std::filesystem::path directory;  // the later names' directory as made: way/m, or the current one
    std::string named;                // how the names lead there: "way/m/", "current/" (a link to way/m) or ""
    std::string fifo;
};

Layout layout_of(const Meanwhile& m, const World& w) {
    if (m.later == Later::InTheCurrentDirectory) return {w.dir.path(), "", "other/waiting"};
    const std::string named = m.change == Change::LinkFlipped ? "current/" : "way/m/";
    return {w.dir / "way/m", named, m.later == Later::InTheFifosDirectory ? named + "waiting" : "waiting"};
}

// The later name i, and what its file holds where it exists before the run.
std::string later_name(std::size_t i) { return "y" + std::to_string(i); }
std::string held_by_later(std::size_t i) { return "what " + later_name(i) + " held\n"; }

// A file at `at` holding `contents`, made as `like` is: its owner, group and
// bits, last changed long ago.
void made_as(const std::filesystem::path& at, const std::string& contents, const struct stat& like) {
    made_long_ago(at, contents);
    if (lchown(at.c_str(), like.st_uid, like.st_gid) != 0 || chmod(at.c_str(), like.st_mode & 07777) != 0) {
        fail_system("cannot make " + at.string() + " as its model");
    }
}

struct stat status_of(const std::filesystem::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) fail_system("lstat " + path.string());
    return status;
}

// The later names' existing files, made again in `directory` as they are
// in the old one: a new directory, or a file system mounted over the old.
void copies_of_the_existing(const Meanwhile& m, const std::vector<struct stat>& models,
                            const std::filesystem::path& directory) {
    for (std::size_t i = 0; i < m.existing.size(); ++i) {
        if (m.existing[i]) made_as(directory / later_name(i), held_by_later(i), models[i]);
    }
}

// What the later names' existing files are, as models for their copies.
std::vector<struct stat> models_in(const Meanwhile& m, const std::filesystem::path& directory) {
    std::vector<struct stat> models(m.existing.size());
    for (std::size_t i = 0; i < m.existing.size(); ++i) {
        if (m.existing[i]) models[i] = status_of(directory / later_name(i));
    }
    return models;
}

void renamed(const std::filesystem::path& base, const std::string& from, const std::string& to) {
    if (rename((base / from).c_str(), (base / to).c_str()) != 0) fail_system("rename " + from + " to " + to);
}

void given_bits(const std::filesystem::path& path, mode_t bits) {
    if (chmod(path.c_str(), bits) != 0) fail_system("chmod " + path.string());
}

// A file system mounted over `directory`, owned and written as it is, with
// the later names' existing files made again there.
void mounted_over(const Meanwhile& m, const std::filesystem::path& directory, World& w) {
    const struct stat covered = status_of(directory);
    const std::vector<struct stat> models = models_in(m, directory);
    std::array<char, 8> mode{};
    (void)std::snprintf(mode.data(), mode.size(), "%o", static_cast<unsigned>(covered.st_mode & 07777));
    const std::string options = "size=16m,mode=" + std::string(mode.data()) + ",uid=" + std::to_string(covered.st_uid) +
                                ",gid=" + std::to_string(covered.st_gid);
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) fail_system("mount a tmpfs");
    w.mounts.push_back(std::make_unique<Unmount>(directory));
    copies_of_the_existing(m, models, directory);
}

// Each later name's file replaced by another of the same owner and bits,
// or one of the directory's owner made where there was none.
void files_replaced(const Meanwhile& m, const std::filesystem::path& directory) {
    struct stat model = status_of(directory);
    model.st_mode = 0644;
    for (std::size_t i = 0; i < m.existing.size(); ++i) {
        const std::filesystem::path file = directory / later_name(i);
        const std::filesystem::path other = directory / (later_name(i) + ".new");
        made_as(other, "what replaced " + later_name(i) + "\n", m.existing[i] ? status_of(file) : model);
        if (rename(other.c_str(), file.c_str()) != 0) fail_system("rename over " + file.string());
    }
}

void files_removed(const Meanwhile& m, const std::filesystem::path& directory) {
    for (std::size_t i = 0; i < m.existing.size(); ++i) {
        const std::filesystem::path file = directory / later_name(i);
        if (m.existing[i] && unlink(file.c_str()) != 0) fail_system("unlink " + file.string());
    }
}

// The change, made while the program waits in the FIFO's open.
std::function<void()> the_change(const Meanwhile& m, const Layout& at, World& w) {
    const std::filesystem::path base = w.dir.path();
    const std::filesystem::path directory = at.directory;
    switch (m.change) {
        case Change::Unsearchable:
            return [way = m.later == Later::InTheCurrentDirectory ? base : base / "way"] { given_bits(way, 0); };
        case Change::MadeSticky:
            return [directory] { given_bits(directory, 01777); };
        case Change::Mounted:
            return [m, directory, &w] { mounted_over(m, directory, w); };
        case Change::LinkFlipped:
            return [base] {
                if (symlink("way/m2", (base / "current.new").c_str()) != 0) fail_system("symlink");
                renamed(base, "current.new", "current");
            };
        case Change::MovedAway:
            return [base] { renamed(base, "way/m", "way/m.gone"); };
        case Change::Replaced:
            return [base] {
                renamed(base, "way/m", "way/m.old");
                renamed(base, "way/m.new", "way/m");
            };
        case Change::FileReplaced:
            return [m, directory] { files_replaced(m, directory); };
        case Change::FileRemoved:
            return [m, directory] { files_removed(m, directory); };
    }
    return {};
}

// Gives the test back what the change took from its reach: the search of a
// directory on the later names' way.
std::function<void()> putting_back(const Meanwhile& m, World& w) {
    if (m.change != Change::Unsearchable) return {};
    const std::filesystem::path way = m.later == Later::InTheCurrentDirectory ? w.dir.path() : w.dir / "way";
    return [way, mode = status_of(way).st_mode & 07777] { (void)chmod(way.c_str(), mode); };
}

// Where the existing file named before the FIFO is once the change is made;
// under a file system mounted over it, only the descriptor kept reaches it.
std::filesystem::path where_the_first_is(const Meanwhile& m, const Layout& at, World& w) {
    switch (m.change) {
        case Change::MovedAway:
            return w.dir / "way/m.gone/before";
        case Change::Replaced:
            return w.dir / "way/m.old/before";
        case Change::Mounted:
            return "/proc/self/fd/" + std::to_string(w.kept.back().get());
        default:
            return at.directory / "before";
    }
}

// A destination that is a file, read back at `file`.
Destination a_file(const std::string& subject, const std::filesystem::path& file, std::optional<std::string> before) {
    Destination destination{.subject = subject, .before = std::move(before), .file = file};
    destination.held = [file]() -> std::optional<std::string> { return file_bytes(file).value_or(""); };
    return destination;
}

void named(World& w, Destination destination, const std::string& path) {
    w.spec.args.push_back(path);
    w.could_feed[destination.subject] = false;
    w.destinations.push_back(std::move(destination));
}

// The later names, with what each holds once the change is made.
void set_up_later_names(const Case& c, const Layout& at, World& w) {
    const Meanwhile& m = *c.meanwhile;
    std::vector<std::function<void()>> changes;
    for (std::size_t i = 0; i < m.existing.size(); ++i) {
        const std::string held = held_by_later(i);
        if (m.existing[i]) {
            made_long_ago(at.directory / later_name(i), held);
            give_to_the_owner(c, at.directory / later_name(i));
        }
        std::optional<std::string> before;
        if (m.existing[i]) before = held;
        named(w, a_file(at.named + later_name(i), w.dir / (at.named + later_name(i)), before),
              at.named + later_name(i));
        // Once the change is made: another user's file in a directory made
        // sticky, with the guard of regular files on, is kept from all but
        // its owner and the directory's; a file replaced holds another's
        // bytes, and one removed or moved away nothing.
        std::optional<std::string> once_changed = before;
        if (m.change == Change::FileReplaced) once_changed = "what replaced " + later_name(i) + "\n";
        if (m.change == Change::FileRemoved || m.change == Change::MovedAway) once_changed.reset();
        const bool guarded =
            m.change == Change::MadeSticky && m.existing[i] && c.owner == Owner::AnotherUser && w.regular_guard > 0;
        changes.emplace_back([&w, index = w.destinations.size() - 1, once_changed, guarded] {
            w.destinations.at(index).before = once_changed;
            w.destinations.at(index).guarded = guarded;
        });
    }
    w.once_changed = [changes] {
        for (const auto& change : changes) change();
    };
    // The other directory a link is flipped to, or the new one that
    // replaces the old, made with the old one's files.
    if (m.change == Change::LinkFlipped || m.change == Change::Replaced) {
        const std::filesystem::path other = w.dir / (m.change == Change::LinkFlipped ? "way/m2" : "way/m.new");
        std::filesystem::create_directories(other);
        for (std::size_t i = 0; i < m.existing.size(); ++i) {
            if (!m.existing[i]) continue;
            made_long_ago(other / later_name(i), held_by_later(i));
            give_to_the_owner(c, other / later_name(i));
        }
    }
}

}  // namespace

void set_up_meanwhile(const Case& c, World& w) {
    if (!c.meanwhile) return;
    const Meanwhile& m = *c.meanwhile;
    const Layout at = layout_of(m, w);
    std::filesystem::create_directories(at.directory);
    std::filesystem::create_directories(w.dir / "other");
    if (m.change == Change::LinkFlipped) std::filesystem::create_symlink("way/m", w.dir / "current");

    if (m.named_before) {
        const std::string held = "what before held\n";
        made_long_ago(at.directory / "before", held);
        give_to_the_owner(c, at.directory / "before");
        w.kept.emplace_back(open((at.directory / "before").c_str(), O_PATH | O_CLOEXEC));
        if (!w.kept.back().is_open()) fail_system("open before");
        const std::filesystem::path now = where_the_first_is(m, at, w);
        Destination first = a_file(at.named + "before", now, held);
        // Read through the descriptor kept, wherever the change put it.
        first.held = [through = "/proc/self/fd/" + std::to_string(w.kept.back().get())]() {
            return std::optional<std::string>(file_bytes(through).value_or(""));
        };
        named(w, std::move(first), at.named + "before");
    }

    w.waiting_fifo = w.dir / at.fifo;
    if (mkfifo(w.waiting_fifo.c_str(), 0644) != 0) fail_system("mkfifo");
    Destination fifo{.subject = at.fifo, .before = ""};
    fifo.held = [&w] { return std::optional<std::string>(w.through_the_waiting_fifo); };
    named(w, std::move(fifo), at.fifo);

    if (m.between != Between::Nothing) {
        const std::string between = m.between == Between::InTheCurrentDirectory ? "between" : "other/between";
        named(w, a_file(between, w.dir / between, std::nullopt), between);
    }
    set_up_later_names(c, at, w);
    w.change = the_change(m, at, w);
    w.put_back = putting_back(m, w);
}

}  // namespace test::explore
