#pragma once

// The body of every test program's main. Each layer's main
// (tests/kit/<layer>/main.cpp) passes what its tests need installed and how
// its process state is put back after each test.

namespace kit {

struct TestLayer {
  void (*install)() = nullptr; // once, after the application exists
  void (*reset)() = nullptr;   // after every test, and by resetProcessState()
};

int runAllTests(int argc, char **argv, const TestLayer &layer);

} // namespace kit
