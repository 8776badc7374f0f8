/*
 * Builds the command table once, then routes each call by name. The constructor expands every row
 * of the command list into an Entry holding a wrapper instantiated for that row's slot, reply kind
 * and arguments. invoke_handler looks the name up and either runs the wrapper in place or spawns
 * its task in calls_, the scope that close and wait act on. The table does not change after
 * construction.
 */
#include "src/dispatch/dispatcher.hpp"

#include <string_view>
#include <unordered_map>

#include "core/runtime/runtime.hpp"
#include "platform/shell/ui_queue.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/detail/wrappers.hpp"

namespace app {

std::string CallReply::error_text() const {
  auto parsed = core::json::parse(json);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return json;
}

namespace {

using SyncWrapper = void (*)(std::string_view, const CommandBodies&, Call&);
using AsyncWrapper = core::Task<void> (*)(std::string_view, std::shared_ptr<const CommandBodies>, Call);

struct Entry {
  std::string_view name;
  SyncWrapper sync = nullptr;    // set for a synchronous command
  AsyncWrapper async = nullptr;  // set for an asynchronous command
};

// Exactly one of the two pointers is set, and invoke_handler relies on that to tell the modes
// apart.
template <CommandMode M, auto Area, auto Slot, ReplyKind K, class... A>
Entry make_entry(std::string_view name) {
  if constexpr (M == CommandMode::Sync) {
    return Entry{name, &detail::sync_wrapper<Area, Slot, K, A...>, nullptr};
  } else {
    return Entry{name, nullptr, &detail::async_wrapper<Area, Slot, K, A...>};
  }
}

}  // namespace

struct Dispatcher::Table {
  std::shared_ptr<const CommandBodies> bodies;
  std::unordered_map<std::string_view, Entry> entries;
};

Dispatcher::Dispatcher(const CommandBodies& bodies, asio::any_io_executor async_executor)
    : executor_(async_executor ? std::move(async_executor) : core::shared_runtime().executor()) {
  auto table = std::make_shared<Table>();
  // A private copy: later changes to the caller's bodies are not seen, and running tasks can share
  // it.
  table->bodies = std::make_shared<const CommandBodies>(bodies);
// The keys view string literals made by #name, so they never dangle. __VA_OPT__ drops the comma
// for rows without arguments, such as update_provider_status.
#define APP_TABLE_ENTRY(area, name, mode, reply, ...)                                                        \
  table->entries.emplace(#name, make_entry<CommandMode::mode, &CommandBodies::area,                          \
                                           &decltype(CommandBodies::area)::name,                             \
                                           ReplyKind::reply __VA_OPT__(, ) __VA_ARGS__>(#name));
  APP_COMMAND_LIST(APP_TABLE_ENTRY)
#undef APP_TABLE_ENTRY
  // One wrapper, two names.
  Entry alias = table->entries.at("hide_to_tray");
  // The wrapper receives this name, so its rejections and log lines carry the name the page
  // called.
  alias.name = "minimize_to_tray";
  table->entries.emplace(alias.name, alias);
  table_ = std::move(table);
}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::invoke_handler(Call call) const {
  CORV_DCHECK_ON_UI_THREAD();
  const auto it = table_->entries.find(std::string_view(call.command));
  if (it == table_->entries.end()) return false;
  const Entry& entry = it->second;
  if (entry.sync != nullptr) {
    entry.sync(entry.name, *table_->bodies, call);
  } else {
    // The task owns the call (and, through it, the application handle) and its own share of the bodies.
    calls_.spawn_on(executor_, entry.async(entry.name, table_->bodies, std::move(call)));
  }
  // Means the name was found, not that the call has been answered.
  return true;
}

void Dispatcher::close() { calls_.close(); }

void Dispatcher::wait() { calls_.wait(); }

}  // namespace app
