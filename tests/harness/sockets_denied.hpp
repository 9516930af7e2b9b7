// SPDX-License-Identifier: MIT
// A sandbox that denies sockets, as a service manager's filter of address
// families does: socket(2) fails, with the reason the sandbox gives, for
// every family or for AF_UNIX alone.
#pragma once

#include <optional>
#include <string>

namespace test {

enum class Sockets { Allowed, DeniedAsUnsupported, DeniedAsForbidden, UnixDenied };

// The sandbox in words, as a case is told.
inline const char* words(Sockets sockets) {
    switch (sockets) {
        case Sockets::Allowed:
            return "sockets allowed";
        case Sockets::DeniedAsUnsupported:
            return "sockets denied, as an unsupported address family";
        case Sockets::DeniedAsForbidden:
            return "sockets denied, as not permitted";
        case Sockets::UnixDenied:
            return "AF_UNIX sockets denied, as an unsupported address family";
    }
    return "";
}

// Installs the filter in the calling process and all it starts from then
// on: false, with errno set, where the kernel (or an emulator) takes none.
// Async-signal-safe, for a child between fork and exec.
bool deny_sockets(Sockets sockets);

// Why a program cannot be run with sockets denied here, or nothing where
// it can: looked for once, in a child of its own.
const std::optional<std::string>& why_sockets_cannot_be_denied();

}  // namespace test
