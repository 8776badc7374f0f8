#include "platform/shell/ui_queue.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/posix/c_callback.hpp"
#include "platform/shell/linux/ui_thread.hpp"

namespace platform::shell {

namespace {

std::atomic<std::thread::id> g_ui_thread{};

gboolean run_job(gpointer data) {
  return platform::guard_c_callback("user-interface job", gboolean{G_SOURCE_REMOVE}, [&]() -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  });
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void detail::mark_ui_thread() { g_ui_thread.store(std::this_thread::get_id()); }

void post_to_ui(std::function<void()> job) {
  if (!job) return;
  auto* boxed = new std::function<void()>(std::move(job));
  // g_idle_add_full attaches to the default main context, which the shell's main loop runs; it is safe from
  // any thread and never runs the job inside this call.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, boxed, &free_job);
}

bool on_ui_thread() { return g_ui_thread.load() == std::this_thread::get_id(); }

void detail::check_on_ui_thread(const char* file, int line) noexcept {
  const std::thread::id ui = g_ui_thread.load();
  if (ui == std::thread::id() || ui == std::this_thread::get_id()) return;
  std::fprintf(stderr, "[check] %s:%d: called off the user-interface thread\n", file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::shell
