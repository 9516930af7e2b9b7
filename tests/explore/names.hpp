// SPDX-License-Identifier: MIT
// fanout's names, made where the case says.
#pragma once

#include "case.hpp"
#include "world.hpp"

namespace test::explore {

// fanout's names, each a destination unless it leads to the input itself:
// made before the place is mounted, where the case's files live, and
// named in the program's arguments.
void set_up_names(const Case& c, World& w);

}  // namespace test::explore
