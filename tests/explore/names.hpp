// SPDX-License-Identifier: MIT
// fanout's names, made where the case says, and the files they name.
#pragma once

#include <filesystem>
#include <string>

#include "case.hpp"
#include "world.hpp"

namespace test::explore {

// A file at `at` that exists before the run, last changed long ago, so that
// a run that empties it shows.
void made_long_ago(const std::filesystem::path& at, const std::string& contents);

// A file or FIFO at `at` that exists before the run, given to the case's
// owner: another user's lets anyone write it. nobody's are given to it
// once everything is made.
void give_to_the_owner(const Case& c, const std::filesystem::path& at);

// fanout's names, each a destination unless it leads to the input itself:
// made before the place is mounted, where the case's files live, and
// named in the program's arguments.
void set_up_names(const Case& c, World& w);

}  // namespace test::explore
