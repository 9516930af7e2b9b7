// SPDX-License-Identifier: MIT
// The floor for fanout: exactly the calls it must make, and nothing else:
// the opens, then one read of up to 1024 bytes and one write per destination,
// standard output first. No error is looked at.

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    int destinations[1024];
    char chunk[1024];
    destinations[0] = 1;
    for (int i = 1; i < argc; ++i) destinations[i] = open(argv[i], O_WRONLY | O_CREAT | O_TRUNC, 0766);
    ssize_t count;
    while ((count = read(0, chunk, sizeof chunk)) > 0) {
        for (int i = 0; i < argc; ++i) {
            [[maybe_unused]] const ssize_t written = write(destinations[i], chunk, static_cast<size_t>(count));
        }
    }
    return 0;
}
