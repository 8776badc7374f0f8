/*
 * Expands the protocol table's macro rows into command descriptions at run time and answers
 * lookups by name. The list is built on first use, kept in a function static and not changed
 * afterwards, so the span and pointers handed out stay valid. The name index points into that same
 * list.
 */
#include "src/dispatch/command_table.hpp"

#include <algorithm>
#include <unordered_map>

#include "src/dispatch/command_bodies.hpp"

namespace app {
namespace {

template <class A>
constexpr std::string_view arg_name() {
  switch (A::kind) {
    case ArgKind::App: return "app";
    case ArgKind::Window:
    case ArgKind::WebViewWindow: return "window";
    case ArgKind::Store: return "store";
    case ArgKind::Tracer: return "tracer";
    case ArgKind::Session: return "session";
    case ArgKind::Connexion: return "connexion";
    // These three states share one name, so only the kind tells them apart.
    case ArgKind::DiscordState:
    case ArgKind::ResilienceState:
    case ArgKind::UpdateState: return "state";
    case ArgKind::Payload: return "payload";
  }
  return "";
}

template <class A>
ArgInfo arg_info() {
  // Must be `if constexpr`: tags such as AppArg have no `form` member, and a plain `if` would not
  // compile for them.
  if constexpr (A::kind == ArgKind::Payload) {
    return ArgInfo{A::kind, arg_name<A>(), A::form};
  } else {
    return ArgInfo{A::kind, arg_name<A>(), std::nullopt};
  }
}

template <class... A>
std::vector<ArgInfo> arg_list() {
  return {arg_info<A>()...};
}

std::vector<CommandInfo> build_table() {
  std::vector<CommandInfo> table;
// The row X(startup, startup_get_enabled, Sync, Value, StoreArg) becomes {"startup_get_enabled",
// Sync, Value} with one argument, "store". A row without arguments gets an empty list.
#define APP_INFO_ENTRY(area, name, mode, reply, ...) \
  table.push_back(CommandInfo{#name, CommandMode::mode, ReplyKind::reply, arg_list<__VA_ARGS__>()});
  APP_COMMAND_LIST(APP_INFO_ENTRY)
#undef APP_INFO_ENTRY
  const auto hide = std::find_if(table.begin(), table.end(), [](const auto& c) { return c.name == "hide_to_tray"; });
  // Copied before the push_back, which may reallocate the vector and invalidate `hide`. The row
  // `hide_to_tray` must be in the list.
  CommandInfo alias = *hide;
  alias.name = "minimize_to_tray";
  table.push_back(std::move(alias));
  return table;
}

const std::vector<CommandInfo>& table() {
  static const std::vector<CommandInfo> commands = build_table();
  return commands;
}

}  // namespace

std::span<const CommandInfo> command_table() { return table(); }

const CommandInfo* find_command(std::string_view name) {
  // Built once, on the first lookup. Keys are views of the names' string literals, so they do not
  // dangle; emplace would keep the first of two equal names.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandInfo*> map;
    for (const auto& command : table()) map.emplace(command.name, &command);
    return map;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string_view to_string(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::Value: return "value";
    case ReplyKind::Result: return "result";
    case ReplyKind::Text: return "text";
    case ReplyKind::Flag: return "flag";
    case ReplyKind::FlagResult: return "flag result";
    case ReplyKind::SuccessResult: return "success result";
    case ReplyKind::List: return "list";
    case ReplyKind::Object: return "object";
    case ReplyKind::Envelope: return "envelope";
  }
  return "";
}

std::string_view to_string(PayloadForm form) {
  switch (form) {
    case PayloadForm::OptionalValue: return "value?";
    case PayloadForm::Value: return "value";
    case PayloadForm::OptionalText: return "text?";
    case PayloadForm::Text: return "text";
    case PayloadForm::U32: return "u32";
  }
  return "";
}

}  // namespace app
