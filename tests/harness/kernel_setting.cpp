// SPDX-License-Identifier: MIT
#include "harness/kernel_setting.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/fail_system.hpp"

namespace test {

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
}  // namespace test
