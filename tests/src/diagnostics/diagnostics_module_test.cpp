// The diagnostics module at its steps: deep mode from the store, the start-up's session, the managed tracer.

#include "src/diagnostics/diagnostics_module.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/store/operations.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using core::json::Json;

TEST(DiagnosticsModule, OpensTheBootSessionAtItsStepAndEndsItOnceTheWindowIsReady) {
  // Deep mode needs the exact text "true": "TRUE", "1" and an absent entry all leave it off.
  for (const auto& [stored, deep] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"true", true}, {"TRUE", false}, {"1", false}, {std::nullopt, false}}) {
    testsupport::TempDir data;
    testsupport::FakeClock clock;
    auto fake = std::make_shared<testsupport::FakeApp>();
    app::StoreModule store;
    app::DiagnosticsModule diagnostics(store);
    app::Setup setup{.app = fake, .args = {}, .clock = &clock, .data_dir = data.path()};
    // The store starts first and receives the value before diagnostics starts, because deep mode
    // is taken from it during that start. A value set later would not be what this test checks.
    ASSERT_TRUE(store.start(setup).has_value());
    if (stored) app::store::set_config_value(*core::lock_or_recover(store.state()), "perf_deep_mode", *stored, {});

    ASSERT_TRUE(diagnostics.start(setup).has_value());
    // The state registered with the app must be the module's own tracer, not a second one, so that
    // whoever fetches it there sees the same sessions.
    EXPECT_EQ(fake->states().get<app::TracerState>(), diagnostics.shared_tracer());
    clock.advance(std::chrono::milliseconds(750));
    diagnostics.close_boot_session();

    // This guard holds the tracer until the round ends, so everything below reads one unchanging
    // state.
    const auto tracer = core::lock_or_recover(diagnostics.tracer());
    EXPECT_EQ(tracer->deep, deep) << stored.value_or("(none)");
    ASSERT_EQ(tracer->sessions.size(), 1u);
    const auto& boot = tracer->sessions.front();
    EXPECT_EQ(boot.type, "boot");
    EXPECT_EQ(boot.status, app::perf::PerfStatus::Ok);
    // Exact equality works because the fake clock was moved by 750 ms and nothing else.
    EXPECT_EQ(boot.total_duration_ms, 750.0);  // on the setup's clock
    EXPECT_EQ(boot.meta, (Json{{"appVersion", fake->version_text}, {"windowReady", true}}));
    EXPECT_EQ(tracer->current_session, std::nullopt);
    EXPECT_TRUE(static_cast<bool>(tracer->sink));
  }
}

}  // namespace
