// SPDX-License-Identifier: MIT
#include "harness/terminal.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "harness/fail_system.hpp"

namespace test {

Terminal::Terminal(TerminalMode mode) : other_end_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!other_end_.is_open() || grantpt(other_end_.get()) != 0 || unlockpt(other_end_.get()) != 0) {
        fail_system("posix_openpt");
    }
    screen_.reset(open(ptsname(other_end_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!screen_.is_open() || tcgetattr(screen_.get(), &settings) != 0) fail_system("tcgetattr");
    cfmakeraw(&settings);
    if (mode == TerminalMode::Lines) settings.c_lflag |= ICANON;
    if (tcsetattr(screen_.get(), TCSANOW, &settings) != 0) fail_system("tcsetattr");
}

std::string Terminal::screen_name() const { return ptsname(other_end_.get()); }

void Terminal::type(std::string_view keys) const {
    if (write(other_end_.get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) fail_system("write");
}

std::string Terminal::read_until(std::string_view wanted, std::chrono::milliseconds patience) {
    std::array<char, 4096> buffer{};
    pollfd ready{other_end_.get(), POLLIN, 0};
    while (seen_.find(wanted) == std::string::npos && poll(&ready, 1, static_cast<int>(patience.count())) == 1) {
        const ssize_t count = read(other_end_.get(), buffer.data(), buffer.size());
        if (count <= 0) break;
        seen_.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return seen_;
}

std::string Terminal::read_to_the_end() {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = read(other_end_.get(), buffer.data(), buffer.size());
        if (count > 0) {
            seen_.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return seen_;  // EIO: the last holder of the screen let it go
        }
    }
}
}  // namespace test
