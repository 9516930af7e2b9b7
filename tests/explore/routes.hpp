// SPDX-License-Identifier: MIT
// The comparison of routes, a promise of its own: the same case by another
// route (a pipe for a regular-file input, a pipe for a terminal output)
// must end the same.
#pragma once

#include <optional>
#include <string>

#include "case.hpp"
#include "promises.hpp"
#include "world.hpp"

namespace test::explore {

// The same case with the same bytes through a pipe, where its input is a
// regular file or block device read from its start and no route but the
// input's differs: nothing is failed on purpose (the routes make different
// calls), no terminal hangs up at a moment that timing alone decides, and
// no name leads to the input itself, which the rule judges by what it is
// (an empty file is let be, a pipe never). Under the same descriptor
// limit, both routes give the files the same descriptors, in the test's
// own directory and with no size limit.
std::optional<Case> through_a_pipe(const Case& c);

// The same case with standard output a pipe, where it is a terminal: the
// same bytes arrive whether they are written line by line or in blocks.
std::optional<Case> to_a_pipe(const Case& c);

// The same case where sockets may be made, where a sandbox denies them: a
// closed standard descriptor is parked all the same, on another kind of
// descriptor. Nothing is failed on purpose (the other kind is made by
// another call) and no terminal hangs up at a moment timing decides.
std::optional<Case> with_sockets_allowed(const Case& c);

// The same bytes give the same result by every route: an input that is a
// regular file or a pipe, an output that is a terminal or a pipe, sockets
// denied or allowed. Between the last two, the reason a reopen of a parked
// descriptor is refused for may differ, and is set aside.
void same_result_by_every_route(const std::string& route, const World& one, const World& other, Broken& broken,
                                bool reopen_reasons_aside = false);

}  // namespace test::explore
