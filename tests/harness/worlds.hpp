// SPDX-License-Identifier: MIT
// Who runs a program and in what world: inside a case's directory, as
// nobody, in a user namespace, without the kernel's /proc, or in a root
// directory of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/files.hpp"
#include "harness/run.hpp"

namespace test {

// Runs program with args inside dir: where the files a case names live.
Spec spec_in(const TempDir& dir, std::string program, std::vector<std::string> args = {});

// spec run in a mount namespace of its own, in which /proc is an empty
// directory: its descriptors cannot be opened again by their entries there.
// Or, as a sandbox may have it, a stranger's file system is there, whose
// self/fd holds files of its own named 0 to 63, which lead to none of the
// program's descriptors. What mounts it reads and writes nothing of spec's.
// Root only; never under memcheck.
Spec without_proc(Spec spec, bool strangers_self_fd = false);

// Why a run of fanout without_proc did not get as far as the program;
// empty when it did.
std::optional<std::string> why_not_without_proc(const Result& result);

// spec run in a mount namespace of its own whose root directory is spec's
// working directory, where it starts: a name such as "/f" there is one of
// the case's files. Every directory right under the machine's root is
// mounted again at its own name there, with what is mounted below it, and
// every symbolic link there made again, so that every other path leads
// where it did. Root only; never under memcheck.
Spec in_a_root_of_its_own(Spec spec);

// spec run as nobody (65534) instead, who is given `world` and everything in
// it that is root's: the bits then count as they do for any user. The
// program starts in `world`, which it enters before it takes nobody's ids,
// from a copy of its own there named relative to it, so that nobody need
// reach anything above: neither the build nor a temporary directory that
// is its owner's alone. Its own temporary files (memcheck's) go in `world`
// too, named from there. Root only.
void as_nobody_in(Spec& spec, const std::filesystem::path& world);

// spec run as nobody (65534) in a user namespace of its own, which maps the
// caller's ids to nobody's and no others: a file of any other owner shows
// there as the overflow id's, which is nobody's too. Never under memcheck.
Spec in_a_user_namespace(Spec spec);

}  // namespace test
