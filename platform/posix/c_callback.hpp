// Runs the body of a function that a C library calls back (GLib, GTK, WebKit, a new thread's start):
// nothing may be thrown through C frames, so whatever the body throws stops here. The failure is written to the
// standard error (this layer has no log of its own) and the callback returns the value that does least harm.
//
//     gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
//       return platform::guard_c_callback("delete-event", gboolean{FALSE}, [&] { ... return TRUE; });
//     }
#pragma once

#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace platform {

namespace detail {

inline void report_c_callback_failure(const char* where) noexcept {
  const char* what = "exception inconnue";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[callback] %s : echec inattendu : %s\n", where, what);
  std::fflush(stderr);
}

}  // namespace detail

template <class R, class Body>
R guard_c_callback(const char* where, R on_failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    detail::report_c_callback_failure(where);
    return on_failure;
  }
}

template <class Body>
  requires std::is_void_v<std::invoke_result_t<Body>>
void guard_c_callback(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    detail::report_c_callback_failure(where);
  }
}

}  // namespace platform
