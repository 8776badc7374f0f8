// The shutdown's written order, with a real dispatcher and a real store: a store change the page asked for before
// the end is on disk before the shell goes (and so before the program exits or starts again).

#include "src/program/shutdown.hpp"

#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "src/db/store_module.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing::ElementsAre;

// The areas of this test: the store's module, and a record of each step.
class RecordedAreas final : public app::Areas {
 public:
  RecordedAreas(app::StoreModule& store, std::vector<std::string>& steps, std::latch& release)
      : store_(store), steps_(steps), release_(release) {}

  void on_exit() override { steps_.push_back("exit event"); }
  void cancel() override {
    steps_.push_back("cancel");
    // From here on the store change in progress may go on; the shutdown must wait for it.
    release_.count_down();
  }
  void stop() override {
    steps_.push_back("stop");
    store_.stop();
  }
  void flush_store() override {
    store_.flush();
    steps_.push_back("flush");
  }

 private:
  app::StoreModule& store_;
  std::vector<std::string>& steps_;
  std::latch& release_;
};

TEST(Shutdown, ChangesThePageAskedForAreOnDiskBeforeTheShellGoes) {
  testsupport::TempDir data;
  auto fake = std::make_shared<testsupport::FakeApp>();
  app::StoreModule store;
  app::Setup setup{.app = fake, .args = {}, .clock = nullptr, .data_dir = data.path()};
  ASSERT_TRUE(store.start(setup).has_value());
  const auto theme_on_disk = [&] {
    auto text = core::fs::read_file(data.path() / "ambervale.json");
    return text && text->find(R"("theme":"light")") != std::string::npos ? "light" : "dark";
  };

  // db_set_theme, held back until the shutdown has begun.
  auto started = std::make_shared<std::latch>(1);
  std::latch release(1);
  app::CommandBodies bodies;
  store.add_bodies(bodies.store);
  bodies.store.db_set_theme = [real = bodies.store.db_set_theme, started, &release](
                                  app::StoreState& s, std::string theme) -> core::Task<app::db::DbReply> {
    started->count_down();
    auto held = [&release] { release.wait(); };
    co_await core::run_blocking(std::move(held));
    co_return co_await real(s, std::move(theme));
  };
  app::Dispatcher dispatcher(bodies);
  testsupport::Answers answers;
  ASSERT_TRUE(dispatcher.invoke_handler(testsupport::make_call(
      "db_set_theme", app::CallArguments::json_text(R"({"payload":"light"})"), fake, answers.callback())));
  started->wait();

  std::vector<std::string> steps;
  RecordedAreas areas(store, steps, release);
  app::shut_down(areas, dispatcher, *fake, [&] { steps.push_back(std::string("destroy shell, theme ") + theme_on_disk()); });

  EXPECT_THAT(steps, ElementsAre("exit event", "cancel", "stop", "flush", "destroy shell, theme light"));
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_EQ(answers.received.snapshot()[0].reply.json, R"({"success":true,"data":"light"})");
}

}  // namespace
