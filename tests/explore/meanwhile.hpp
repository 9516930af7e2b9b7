// SPDX-License-Identifier: MIT
// The names fanout opens after a FIFO it waits on while the world changes,
// and the change.
#pragma once

#include "case.hpp"
#include "world.hpp"

namespace test::explore {

// fanout's names after its others where the case changes the world
// meanwhile: an existing file where the later names live (where the case
// names one before the FIFO), the FIFO, a name between (where the case has
// one), and the later names; each a destination. The change itself, made
// by run_case once the program waits in the FIFO's open, and what puts
// back the test's own reach once the program has ended, are left in `w`.
void set_up_meanwhile(const Case& c, World& w);

}  // namespace test::explore
