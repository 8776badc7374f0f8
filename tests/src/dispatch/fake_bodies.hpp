#pragma once
// Recording bodies for every command slot: each records the arguments it received (the address of each
// handle or state, the value of the payload) and returns a fixed value of its reply kind.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/dispatch/command_bodies.hpp"

namespace testsupport {

using core::json::Json;

// What a body received for one argument: the address of a handle or state, or the payload (none: no payload).
using SeenArg = std::variant<const void*, std::optional<Json>>;

struct Invocation {
  std::string command;
  std::vector<SeenArg> args;
};

class BodyRecorder {
 public:
  // Results of kind result / flag result / success result fail with "failure of <command>" while set.
  bool fail = false;
  // The flag that flag bodies answer.
  bool flag = true;

  void record(Invocation invocation) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(invocation));
  }
  std::vector<Invocation> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Invocation> calls_;
};

template <class P>
SeenArg seen(P& arg) {
  if constexpr (std::is_reference_v<P>) {
    return static_cast<const void*>(std::addressof(arg));
  } else if constexpr (std::is_same_v<P, std::optional<Json>>) {
    return arg;
  } else if constexpr (std::is_same_v<P, std::optional<std::string>>) {
    return arg ? std::optional<Json>(Json(*arg)) : std::optional<Json>();
  } else if constexpr (std::is_same_v<P, std::uint32_t>) {
    return std::optional<Json>(Json(static_cast<std::uint64_t>(arg)));
  } else {
    return std::optional<Json>(Json(arg));
  }
}

template <class R>
R canned(const std::string& command, const BodyRecorder& rec) {
  if constexpr (std::is_same_v<R, Json>) {
    return Json{{"command", command}};
  } else if constexpr (std::is_same_v<R, std::expected<Json, app::CommandError>>) {
    if (rec.fail) return std::unexpected(app::CommandError::text("failure of " + command));
    return Json{{"command", command}};
  } else if constexpr (std::is_same_v<R, std::string>) {
    return "text of " + command;
  } else if constexpr (std::is_same_v<R, bool>) {
    return rec.flag;
  } else if constexpr (std::is_same_v<R, std::expected<bool, app::CommandError>>) {
    if (rec.fail) return std::unexpected(app::CommandError::text("failure of " + command));
    return rec.flag;
  } else if constexpr (std::is_same_v<R, std::vector<std::string>>) {
    return {"first", "second"};
  } else if constexpr (std::is_same_v<R, core::json::OrderedJson>) {
    core::json::OrderedJson object = core::json::OrderedJson::object();
    object["z"] = command;
    object["a"] = 1;
    return object;
  } else {
    static_assert(std::is_same_v<R, app::db::DbReply>);
    return app::db::DbReply::text(command);
  }
}

template <class R>
core::Task<R> recorded_task(std::string command, std::shared_ptr<BodyRecorder> rec, std::vector<SeenArg> args) {
  rec->record({command, std::move(args)});
  co_return canned<R>(command, *rec);
}

template <class Slot>
struct FakeBody;

template <class R, class... P>
struct FakeBody<std::function<R(P...)>> {
  static std::function<R(P...)> make(std::string command, std::shared_ptr<BodyRecorder> rec) {
    return [command, rec](P... p) -> R {
      rec->record({command, std::vector<SeenArg>{seen<P>(p)...}});
      return canned<R>(command, *rec);
    };
  }
};

template <class R, class... P>
struct FakeBody<std::function<core::Task<R>(P...)>> {
  static std::function<core::Task<R>(P...)> make(std::string command, std::shared_ptr<BodyRecorder> rec) {
    return [command, rec](P... p) -> core::Task<R> {
      return recorded_task<R>(command, rec, std::vector<SeenArg>{seen<P>(p)...});
    };
  }
};

// Every slot filled with a recording body.
inline app::CommandBodies recording_bodies(const std::shared_ptr<BodyRecorder>& rec) {
  app::CommandBodies bodies;
#define TESTSUPPORT_FAKE_SLOT(area, name, ...) \
  bodies.area.name = FakeBody<decltype(bodies.area.name)>::make(#name, rec);
  APP_COMMAND_LIST(TESTSUPPORT_FAKE_SLOT)
#undef TESTSUPPORT_FAKE_SLOT
  return bodies;
}

}  // namespace testsupport
