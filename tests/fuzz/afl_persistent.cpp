// The fuzz targets under afl-fuzz, built with LAUNCHER_FUZZ_AFL: GCC calls __sanitizer_cov_trace_pc() at the
// start of every basic block of the program's code, and this file turns those calls into afl-fuzz's edge map
// (AFL++'s runtime maps the map and runs the fork server). Each process then runs up to kInputsPerProcess inputs
// one after the other, handed over in shared memory: a fresh process per input costs milliseconds on a virtual
// machine, an input here costs microseconds.
//
// Every input is copied into a heap block of its exact size, so the address sanitizer sees a read past its end.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "tests/fuzz/fuzz_target.hpp"

extern "C" {
// AFL++'s runtime (afl-compiler-rt.o).
extern unsigned char* __afl_area_ptr;
extern unsigned char* __afl_fuzz_ptr;
extern unsigned int* __afl_fuzz_len;
int __afl_persistent_loop(unsigned int max_count);
// Set: the runtime asks afl-fuzz for inputs in shared memory instead of a file per input.
int __afl_sharedmem_fuzzing = 1;
// The start of the program's image, from the linker: block addresses are taken relative to it, so that the map
// is the same from one start to the next whatever the load address.
extern char __executable_start;
}

namespace {

constexpr unsigned kInputsPerProcess = 100'000;
constexpr std::uintptr_t kMapMask = 0xFFFF;  // afl-fuzz's default map of 64 KiB
constexpr std::size_t kLargestInput = 1U << 20;

thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                      reinterpret_cast<std::uintptr_t>(&__executable_start);
  at = (at ^ (at >> 15)) * 0x9E3779B1U;
  const std::uintptr_t block = (at >> 16) & kMapMask;
  ++__afl_area_ptr[block ^ previous_block];
  previous_block = block >> 1;
}

namespace fuzz {

// afl-fuzz's loop; also runs a file named on the command line when the input is not in shared memory (afl-fuzz
// and afl-showmap without shared memory, or a finding replayed by hand under the same environment).
int run_persistent(int argc, char** argv) {
  // afl-fuzz looks for this mark in the program to know that it runs more than one input per process.
  static volatile const char* mark __attribute__((used));
  mark = "##SIG_AFL_PERSISTENT##";
  static unsigned char from_file[kLargestInput];
  while (__afl_persistent_loop(kInputsPerProcess) != 0) {
    previous_block = 0;
    const unsigned char* source = __afl_fuzz_ptr;
    std::size_t size = 0;
    if (source != nullptr) {
      size = *__afl_fuzz_len;
    } else if (argc > 1) {
      const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 2;
      const ssize_t got = ::read(fd, from_file, sizeof from_file);
      ::close(fd);
      size = got < 0 ? 0 : static_cast<std::size_t>(got);
      source = from_file;
    } else {
      return 2;
    }
    const auto input = std::make_unique_for_overwrite<char[]>(size);
    if (size != 0) std::memcpy(input.get(), source, size);
    fuzz_one(std::string_view(input.get(), size));
  }
  return 0;
}

}  // namespace fuzz
