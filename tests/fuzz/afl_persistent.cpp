// The fuzz targets under afl-fuzz, built with LAUNCHER_FUZZ_AFL: GCC calls __sanitizer_cov_trace_pc() at the
// start of every basic block of the program's code, and this file turns those calls into afl-fuzz's edge map
// (AFL++'s runtime maps the map and runs the fork server). Each process then runs up to kInputsPerProcess inputs
// one after the other, handed over in shared memory: a fresh process per input costs milliseconds on a virtual
// machine, an input here costs microseconds.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_target.hpp"

extern "C" {
// AFL++'s runtime (afl-compiler-rt.o).
extern unsigned char* __afl_area_ptr;
extern unsigned int __afl_map_size;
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
// Its own blocks are left out of the map, and it calls nothing that is counted there but run_exact(): the first
// input takes another way through it than the next ones, and what runs here before the map is cleared for the
// first input is counted for every later one.
__attribute__((no_sanitize_coverage)) int run_persistent(int argc, char** argv) {
  // afl-fuzz looks for this mark in the program to know that it runs more than one input per process.
  static volatile const char* mark __attribute__((used));
  mark = "##SIG_AFL_PERSISTENT##";
  static unsigned char from_file[kLargestInput];
  bool first = true;
  while (__afl_persistent_loop(kInputsPerProcess) != 0) {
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
    const char* input = reinterpret_cast<const char*>(source);
    if (first) {
      // The first input of a process also makes what a target makes once (statics made on first use, a runtime
      // and its threads): it runs once unseen, so that the map holds its own paths only, as for every later one.
      run_exact(input, size);
      std::memset(__afl_area_ptr, 0, __afl_map_size);
      __afl_area_ptr[0] = 1;
      first = false;
    }
    previous_block = 0;
    run_exact(input, size);
  }
  return 0;
}

}  // namespace fuzz
