// SPDX-License-Identifier: MIT
// A setting of the whole machine, changed for a case under the lock every
// run of the suite takes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "harness/files.hpp"

namespace test {

// Sets a setting of the whole machine, a file under /proc/sys, for as long
// as it lives, and then puts back what it found. No other test, of this run
// of the suite or of another one on the machine, may see the change or make
// one meanwhile: each takes the one lock they all know, a file that only
// root can make, and holds it until its setting is put back. Until then
// the lock's file notes what was found, so that where a run was killed
// first, the next to take the lock puts it back. Root only.
class KernelSetting {
public:
    KernelSetting(std::filesystem::path path, std::string_view value);
    ~KernelSetting();
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    // Why the setting could not be made; empty when it is.
    const std::optional<std::string>& why_not() const { return why_not_; }

    // Where something outside the suite, which does not take the lock,
    // changed the setting since it was made, that in words; the setting is
    // then made again, for a case run once more. Empty where it holds.
    std::optional<std::string> changed_meanwhile();

    // How many runs in a row may find the setting changed meanwhile before
    // a test gives up on it.
    static constexpr int runs_while_changed = 3;

    // Makes `attempt` again while the setting is found changed after it,
    // up to runs_while_changed times: the words of the last change, where
    // every run found one.
    std::optional<std::string> held_through(const std::function<void()>& attempt);

private:
    // Takes the lock and makes the setting: why not, where it could not.
    std::optional<std::string> take(std::string_view value);

    Descriptor lock_;
    std::filesystem::path path_;
    std::string value_;
    std::string before_;
    std::optional<std::string> why_not_;
};

// What a run found of a machine setting that something outside the suite
// changed while it ran: "fs.protected_regular was changed while the case
// ran, by something outside the suite: 1, not 0".
std::string changed_by_another(const std::filesystem::path& setting, std::string_view now, std::string_view was);

}  // namespace test
