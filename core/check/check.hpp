#pragma once
// Contracts written as code: CORV_DCHECK(condition) states what must hold at that point (a thread, a lifetime,
// an order). Builds with LAUNCHER_DCHECK (debug and sanitizer builds) check it and end the program with the
// failed condition and its place on standard error; other builds compile it away without evaluating it.
//
//     void TaskScope::wait() {
//       CORV_DCHECK(!running_in_this_thread());   // waiting on its own executor would never end
//       ...
//     }

#if defined(CORV_DCHECK_IS_ON) && CORV_DCHECK_IS_ON
#include <cstdio>
#include <cstdlib>

namespace core::detail {
[[noreturn]] inline void dcheck_failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "[check] %s:%d: contract violated: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
}  // namespace core::detail

#define CORV_DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::core::detail::dcheck_failed(#condition, __FILE__, __LINE__))
#define CORV_DCHECK_ENABLED 1
#else
#define CORV_DCHECK(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#define CORV_DCHECK_ENABLED 0
#endif
