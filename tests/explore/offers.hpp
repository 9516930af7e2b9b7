// SPDX-License-Identifier: MIT
// What this machine offers the explorer: strace that can fail and delay
// calls, mounts, the tests' FUSE file system, loop devices; each looked for
// once, and what is not there named once on the output.
#pragma once

#include <map>
#include <string>

#include "case.hpp"

namespace test::explore {

struct Offers {
    bool strace = false;  // strace can fail and delay calls here
    std::string why_not_strace;
    bool mounts = false;  // file systems can be mounted for a case
    std::string why_not_mounts;
    bool fuse = false;  // and the tests' FUSE file system among them
    std::string why_not_fuse;
    bool loop = false;  // a loop device can be made
    std::string why_not_loop;
    // Run as root: a program can be run in a user namespace, and where
    // /proc is hidden (which the sanitizers' run-time cannot do without);
    // the kernel's guards of sticky directories can be set.
    bool user_namespaces = false;
    std::string why_not_user_namespaces;
    bool proc_hiding = false;
    std::string why_not_proc_hiding;
    bool own_roots = false;  // a program's root can be a directory of the case's
    std::string why_not_own_roots;
    bool guards = false;
    std::string why_not_guards;
    // The kernel shows that a program waits in the open of a FIFO, so that
    // the world can be changed meanwhile.
    bool waits_seen = false;
    std::string why_not_waits_seen;
    // A sandbox's filter can deny the program sockets.
    bool sockets_denied = false;
    std::string why_not_sockets_denied;
    // How many calls of each name the C library makes before the program's
    // own first one, for each program: a fault counts from there.
    std::map<Program, std::map<std::string, int>> start_up_calls;
};

// What this machine offers, looked for at the first ask.
const Offers& offers();

// Whether this machine can make `change` while fanout waits: a file system
// mounted needs mounts, and a directory made sticky the kernel's guard set,
// which root alone may set.
bool offered(Change change);

}  // namespace test::explore
