/*
 * Stands in for the application around the tray code, so that tests can drive command bodies
 * without an event loop. A test adds windows to the fake handle, puts a store into its managed
 * states and sends a command through call_sync, then reads what was recorded. Window operations
 * pass through one private helper that notes the call before it fails or takes effect, so order
 * and failures show in plain public fields. UI jobs run inline on the calling thread, and exit and
 * restart are merely noted, so the test goes on after them.
 */
#pragma once
// An application handle and windows that record what the command bodies do to them, a store in a private
// folder, a dispatcher around a chosen set of bodies, and a tiny PNG for the tray image.

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/fs.hpp"
#include "platform/protect/protect.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/store/store.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_stub.hpp"

namespace testsupport {

using core::json::Json;

class RecordingWindow final : public WindowStub {
 public:
  explicit RecordingWindow(std::string label) : WindowStub(std::move(label)) {}

  Result<> show() override {
    return step("show", [&] { visible = true; });
  }
  Result<> hide() override {
    return step("hide", [&] { visible = false; });
  }
  Result<> minimize() override {
    return step("minimize", [&] { minimized = true; });
  }
  Result<> unminimize() override {
    return step("unminimize", [&] { minimized = false; });
  }
  Result<> maximize() override {
    return step("maximize", [&] { maximized = true; });
  }
  Result<> unmaximize() override {
    return step("unmaximize", [&] { maximized = false; });
  }
  Result<> focus() override {
    // The recorded name, and so the key to use in failures, is set_focus and not focus.
    return step("set_focus", [&] { focused = true; });
  }
  // Like a real window: the close request goes to the handler first, which may prevent it.
  Result<> close() override {
    // The flag is read as soon as the handler returns, so prevent must be called before then; it
    // writes to a local that is gone afterwards. A failure set for close returns before the
    // handler is asked.
    return step("close", [&] {
      bool prevented = false;
      if (close_handler) close_handler([&] { prevented = true; });
      if (!prevented) {
        open = false;
        visible = false;
      }
    });
  }
  Result<bool> is_maximized() const override {
    // Queries can be made to fail by name too, but they are not added to calls, so a body that
    // looks before it acts does not disturb exact comparisons.
    if (auto it = failures.find("is_maximized"); it != failures.end()) return window_refusal(it->second);
    return maximized;
  }
  Result<bool> is_visible() const override {
    if (auto it = failures.find("is_visible"); it != failures.end()) return window_refusal(it->second);
    return visible;
  }
  Result<> emit(std::string_view event, std::string_view payload) override {
    return step("emit", [&] { events.emplace_back(std::string(event), std::string(payload)); });
  }

  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool open = true;
  // Every operation asked for, in order (also those that failed).
  std::vector<std::string> calls;
  // Events sent to the page: (name, payload JSON).
  std::vector<std::pair<std::string, std::string>> events;
  // Operation name -> error text it fails with.
  std::map<std::string, std::string> failures;
  // Receives the close request with a function that prevents it.
  std::function<void(const std::function<void()>& prevent)> close_handler;

 private:
  template <class F>
  Result<> step(const char* name, F&& effect) {
    // Recorded before the failure check, so a refused operation still appears in calls while its
    // effect is skipped. The failure stays in force until the test changes the map.
    calls.emplace_back(name);
    if (auto it = failures.find(name); it != failures.end()) return window_refusal(it->second);
    effect();
    return {};
  }
};

class RecordingApp final : public app::AppHandle {
 public:
  std::shared_ptr<app::Window> get_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  app::WindowResult<> emit(std::string_view event, const core::json::OrderedJson& payload) override {
    // Kept apart from the windows' own events, so a test can tell a broadcast from a message to
    // one page.
    events.emplace_back(std::string(event), payload.dump());
    return {};
  }
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    job(*this);
    return true;
  }
  void exit(int code) override { exit_codes.push_back(code); }
  void restart() override { ++restarts; }
  std::string version() const override { return version_text; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return "app://localhost" + std::string(path); }
  bool on_ui_thread() const override { return true; }

  std::shared_ptr<RecordingWindow> add_window(const std::string& label) {
    auto window = std::make_shared<RecordingWindow>(label);
    // The map and the caller share the window: clearing windows hides it from get_window, yet the
    // test's pointer stays valid. A second window with the same label replaces the first.
    windows[label] = window;
    return window;
  }

  std::map<std::string, std::shared_ptr<RecordingWindow>> windows;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> exit_codes;
  int restarts = 0;
  std::string version_text = "2.7.1-beta.2+build.77";

 private:
  app::ManagedStates states_;
};

// A store loaded from a file in a private folder.
struct TestStore {
  // Declared first because the members below build their paths from it; it is also destroyed last.
  TempDir dir;
  std::shared_ptr<platform::DataProtector> protector = platform::make_key_file_data_protector(dir / "keys");
  std::filesystem::path path = dir / "data" / "ambervale.json";
  std::shared_ptr<app::StoreState> state =
      std::make_shared<app::StoreState>(app::store::store_load(path, protector));

  std::optional<std::string> config(std::string_view key) {
    // The result keeps a missing entry (nullopt) apart from an entry holding the empty text.
    auto guard = core::lock_or_recover(*state);
    return app::store::get_config_value(*guard, key);
  }
  void set_config(std::string_view key, std::string value) {
    auto guard = core::lock_or_recover(*state);
    app::store::set_config_value(*guard, key, std::move(value), std::nullopt);
  }
  // The document as saved on disk.
  app::store::StoreData on_disk() const {
    // Reads the file afresh instead of looking at state, which shows that a change was really
    // saved.
    auto text = core::fs::read_file(path);
    EXPECT_TRUE(text.has_value());
    auto data = app::store::read_store_document(text ? *text : "", "0");
    EXPECT_TRUE(data.has_value());
    // ASSERT macros need a void function, so a failure is noted above and an empty document is
    // returned.
    return data ? *data : app::store::StoreData{};
  }
};

// Sends one call through the dispatcher and returns its answer: a synchronous command's inline, an asynchronous
// one's once its task has answered.
inline app::CallReply call_sync(const app::Dispatcher& dispatcher, std::shared_ptr<app::AppHandle> app,
                                const std::string& command, const std::string& arguments = "{}",
                                const std::string& window_label = "main") {
  auto answers = std::make_shared<testsupport::Answers>();
  EXPECT_TRUE(dispatcher.invoke_handler(testsupport::make_call(command, app::CallArguments::json_text(arguments),
                                                               std::move(app), answers->callback(), window_label)))
      << command;
  EXPECT_TRUE(answers->received.wait_for_count(1, std::chrono::seconds(30))) << command << " never answered";
  // One answer is enough to end the wait; the snapshot then shows whether a second one has come in
  // as well.
  const auto received = answers->received.snapshot();
  EXPECT_EQ(received.size(), 1u) << command;
  return received.empty() ? app::CallReply{app::CallReply::Kind::Reject, "\"no answer\""} : received.front().reply;
}

// The text is spliced in unquoted, so it must itself be JSON: true gives {"payload":true}, and a
// string needs its own quotes.
inline std::string with_payload(const std::string& payload_json) { return R"({"payload":)" + payload_json + "}"; }

// A width x height PNG of one colour, RGBA, written with zlib.
inline std::vector<std::uint8_t> tiny_png(int width, int height) {
  auto put32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Most significant byte first, as PNG wants: 4 becomes 00 00 00 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  auto chunk = [&](std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    // The length counts the data alone, while the checksum covers type and data, hence the joined
    // body. The type must have four characters.
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    // Each row starts with its filter byte, so a 4 x 3 image gives 3 * (1 + 4 * 4) = 51 raw bytes.
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) raw.insert(raw.end(), {0xC0, 0x60, 0x20, 0xFF});
  }
  // Room for the worst case; compress then overwrites packed_size with the real length, and the
  // resize drops the unused tail.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

}  // namespace testsupport
