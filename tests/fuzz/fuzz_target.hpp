#pragma once
// One fuzz target: a reader of outside input driven with arbitrary bytes. Every target defines
// fuzz_one(); fuzz_main.cpp runs it on files (a seed corpus replayed as a test, or the file afl-fuzz hands
// over) or on standard input. A target returns normally for any input it handles, errors included, and
// calls std::abort() when it finds the reader breaking one of its own promises (a round trip that changes
// the value, say), so the fuzzer reports it like a crash.
//
// afl-fuzz runs many inputs in one process, so an input must leave the process as it found it: files it made
// removed, work it handed to a thread finished, before fuzz_one returns. What is left over would run (and be
// counted) with the next input, and a finding that needs it would not replay on its own. What a target makes
// once per process (a folder, a runtime, a provider) it makes at the start of fuzz_one, before anything depends
// on the input: made on a path that only some inputs take, it would count as a path of whichever input came first.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

void fuzz_one(std::string_view input);

// Runs fuzz_one on a copy of the `size` bytes at `data` in a heap block of their exact size, so that the address
// sanitizer sees a read past the input's end (a std::string would hide one behind its terminator and spare
// capacity). Every input goes through it: a file replayed and an input of afl-fuzz's loop alike.
void run_exact(const char* data, std::size_t size);

// Reports a broken promise of the reader and stops the process.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

}  // namespace fuzz
