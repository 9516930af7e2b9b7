// SPDX-License-Identifier: MIT
// A pseudo-terminal for a program to read and write as a user's screen.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "harness/files.hpp"

namespace test {

using namespace std::chrono_literals;

// How a pseudo-terminal takes what is typed: byte by byte, or line by line
// with ^D ending the input. Either way it echoes nothing and passes the
// program's output on unchanged.
enum class TerminalMode { Raw, Lines };

// A pseudo-terminal: the program reads and writes its `screen`, the test
// types and reads at its other end, and closing that end hangs it up.
class Terminal {
public:
    explicit Terminal(TerminalMode mode = TerminalMode::Raw);

    int screen() const { return screen_.get(); }
    int other_end() const { return other_end_.get(); }
    // The program holds the screen now: the test lets go of its own.
    void hand_over_screen() { screen_.reset(); }
    // The screen's path, for a program to open it by name.
    std::string screen_name() const;
    // The other end, for the test to read as it will once the terminal goes.
    Descriptor take_other_end() { return std::move(other_end_); }

    void type(std::string_view keys) const;
    // Everything that has arrived once it holds `wanted`, or once a wait of
    // `patience` brings nothing more.
    std::string read_until(std::string_view wanted, std::chrono::milliseconds patience = 2s);
    // Everything that arrives until no one holds the screen any more.
    std::string read_to_the_end();
    void hang_up() { other_end_.reset(); }

private:
    Descriptor other_end_;
    Descriptor screen_;
    std::string seen_;
};

}  // namespace test
