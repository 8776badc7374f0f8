#pragma once
// One fuzz target: a reader of outside input driven with arbitrary bytes. Every target defines
// fuzz_one(); fuzz_main.cpp runs it on files (a seed corpus replayed as a test, or the file afl-fuzz hands
// over) or on standard input. A target returns normally for any input it handles, errors included, and
// calls std::abort() when it finds the reader breaking one of its own promises (a round trip that changes
// the value, say), so the fuzzer reports it like a crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

void fuzz_one(std::string_view input);

// Reports a broken promise of the reader and stops the process.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

}  // namespace fuzz
