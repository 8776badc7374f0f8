// What the page sends with a command: any argument text (or byte body) for any command of the table, run
// through the dispatcher with the standard bodies over a store kept in memory. Every call must be answered
// exactly once, with JSON text.

#include <future>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/protect/protect.hpp"
#include "src/db/db_bodies.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/command_table.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/store/app_store.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "tests/src/dispatch/fake_app.hpp"

namespace fuzz {
namespace {

// Returns once the one thread of `context` has ended everything queued on it before now, handlers and what they
// hold destroyed included.
void wait_until_idle(asio::io_context& context) {
  auto idle = std::make_shared<std::promise<void>>();
  std::future<void> reached = idle->get_future();
  asio::post(context, [idle] { idle->set_value(); });
  reached.wait();
}

}  // namespace

void fuzz_one(std::string_view input) {
  // The store's bodies do their file work on the blocking pool: one thread of it, and one of the shared
  // runtime, is the least a call needs (the dispatcher's own tasks run on the local context below). They are
  // started once per process, and each input waits until they are idle again before it ends.
  static core::Runtimes runtimes({.shared_threads = 1, .blocking_threads = 1, .io_lanes = 1});
  // The local context lives as long as the runtimes: a pool thread may still drop its hold on a finished
  // call's handler, which names this context, after the call was answered (see the end of this function).
  static asio::io_context io;
  if (input.size() < 2) return;
  const auto commands = app::command_table();
  const auto& command = commands[static_cast<unsigned char>(input[0]) % commands.size()];
  const bool as_bytes = (static_cast<unsigned char>(input[1]) & 1) != 0;
  const std::string_view arguments = input.substr(2);

  auto application = std::make_shared<testsupport::FakeApp>();
  application->windows["main"] = std::make_shared<testsupport::FakeWindow>("main");
  app::store::AppStore store;
  store.path = "/nonexistent/fuzz/ambervale.json";
  store.data = app::store::default_store_data("1735689600");
  store.protector = platform::make_fixed_key_data_protector(platform::ProtectKey{});
  store.saves_disabled = true;
  application->states().manage(std::make_shared<app::StoreState>(std::move(store)));

  io.restart();
  app::CommandBodies bodies;
  app::add_store_bodies(bodies.store);
  const app::Dispatcher dispatcher(bodies, io.get_executor());
  std::vector<app::CallReply> replies;
  auto reply = [&replies](app::CallReply r) { replies.push_back(std::move(r)); };
  app::CallArguments args = as_bytes ? app::CallArguments::bytes({arguments.begin(), arguments.end()})
                                     : app::CallArguments::json_text(std::string(arguments));
  if (!dispatcher.invoke_handler(testsupport::make_call(std::string(command.name), std::move(args), application, reply))) {
    broken("a command of the table was not found");
  }
  io.run();
  // A pool thread may still be ending the call's last job (dropping its hold on the handler) after the answer:
  // that is this input's work, and must not run beside the next one.
  wait_until_idle(runtimes.blocking());
  wait_until_idle(runtimes.shared().context());
  if (replies.size() != 1) broken("a call was not answered exactly once");
  auto answer = core::json::parse(replies[0].json);
  if (!answer) broken("an answer is not JSON text");
  if (!replies[0].resolved() && !answer->is_string()) broken("a rejection reason is not a JSON string");
}

}  // namespace fuzz
