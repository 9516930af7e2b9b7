// SPDX-License-Identifier: MIT
// The floor for start-up: a program that does nothing.
int main() { return 0; }
