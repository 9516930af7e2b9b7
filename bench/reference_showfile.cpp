// SPDX-License-Identifier: MIT
// The floor for showfile: reads of up to 1024 bytes handed to the buffered
// standard-output stream, and nothing else. No error is looked at.

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    const int input = argc > 1 ? open(argv[1], O_RDONLY) : 0;
    char chunk[1024];
    ssize_t count;
    while ((count = read(input, chunk, sizeof chunk)) > 0)
        (void)std::fwrite(chunk, 1, static_cast<size_t>(count), stdout);
    return 0;
}
