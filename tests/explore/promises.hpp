// SPDX-License-Identifier: MIT
// The promises: each reads a finished case and says what broke.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "case.hpp"
#include "world.hpp"

namespace test::explore {

// What a case broke, each promise in words.
using Broken = std::vector<std::string>;

// Every promise, read against a finished case.
Broken broken_promises(const Case& c, const World& w);

// Whether a file was modified by the run: the file system's clock is
// coarse, but a second's slack still tells the run from long ago.
bool modified_by_the_run(const World& w, const std::filesystem::path& file);

// The lines of what a program said on standard error.
std::vector<std::string> message_lines(const std::string& err);

}  // namespace test::explore
