// SPDX-License-Identifier: MIT
#include "harness/sockets_denied.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {
namespace {

// The low half of socket(2)'s first argument, the address family: where it
// lies in the argument's 64 bits depends on the byte order.
constexpr std::size_t family_offset() {
    const std::size_t argument = offsetof(seccomp_data, args);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? argument : argument + 4;
}

constexpr sock_filter statement(unsigned short code, unsigned int k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(unsigned short code, unsigned int k, unsigned char if_true, unsigned char if_false) {
    return sock_filter{code, if_true, if_false, k};
}

}  // namespace

bool deny_sockets(Sockets sockets) {
    if (sockets == Sockets::Allowed) return true;
#if defined(__NR_socket)
    const unsigned int refusal =
        SECCOMP_RET_ERRNO | static_cast<unsigned int>(sockets == Sockets::DeniedAsForbidden ? EPERM : EAFNOSUPPORT);
    // The programs are built for the architecture the suite is, so the
    // filter goes by the call's number alone; any family is refused, or
    // AF_UNIX only.
    const bool unix_only = sockets == Sockets::UnixDenied;
    const std::array<sock_filter, 7> program{
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned int>(family_offset())),
        jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, unix_only ? 0 : 1),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_RET | BPF_K, refusal),
    };
    sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    errno = ENOSYS;
    return false;
#endif
}

const std::optional<std::string>& why_sockets_cannot_be_denied() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        // The child says, by its status, how the filtered call ended: 0 where
        // it was refused as it should be, otherwise the errno of the failure.
        const pid_t child = fork();
        if (child < 0) return std::string("fork: ") + std::strerror(errno);
        if (child == 0) {
            if (!deny_sockets(Sockets::DeniedAsForbidden)) _exit(errno & 0x7f);
            const int made = socket(AF_INET, SOCK_STREAM, 0);
            _exit(made < 0 && errno == EPERM ? 0 : 0x7f);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0x7f) {
            return std::string("the kernel takes no seccomp filter here: ") + std::strerror(WEXITSTATUS(status));
        }
        return std::string("a seccomp filter on socket(2) is not kept here");
    }();
    return why;
}

}  // namespace test
