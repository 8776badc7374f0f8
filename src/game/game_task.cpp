/*
 * Reads one launch's events in order and turns them into page events, perf spans, window moves and
 * the game-running flag. The loop in run() takes an event from the channel, handle() picks the
 * on() overload for its type, and that overload says whether to read on. Progress text uses the
 * speed and estimate remembered from earlier events, and open step spans are kept until their end
 * arrives. Whether a stop or a closed channel ends the loop, the slot claim is released last,
 * after the optional hook.
 */
#include "src/game/game_task.hpp"

#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace app::game {
namespace {

using core::json::Json;
using core::json::OrderedJson;
using Event = mcl::LauncherEvent;

std::string code_text(const std::optional<std::int32_t>& code) {
  return code ? std::to_string(*code) : std::string("aucun");
}

std::string_view reason_text(bool aborted) { return aborted ? "Aborted" : "Closed"; }

// State of one launch. The closures it queues for the UI thread capture nothing, so they may still
// run after this object is gone.
class GameTask {
 public:
  GameTask(GameTaskContext context, GameTaskServices services)
      : ctx_(std::move(context)), svc_(std::move(services)), app_(*ctx_.app) {}

  core::Task<void> run() {
    // recv() gives no value once the channel is closed. That is how a played game ends:
    // on(Finished) answers Continue there, so the slot stays claimed until the channel closes.
    while (std::optional<Event> event = co_await ctx_.events.recv()) {
      if (handle(*event) == Next::Stop) break;
    }
    if (svc_.before_release) co_await svc_.before_release();
    ctx_.slot_claim.release();
    spdlog::info("[game] slot de lancement relache");
  }

 private:
  enum class Next { Continue, Stop };

  // An Error that does not end the launch becomes a log line here, so the Error overload of on()
  // sees only those that do. A new event type needs an on() overload that accepts it.
  Next handle(const Event& event) {
    if (const auto* reported = event.get_if<Event::Error>(); reported && !event.ends_launch_with_error()) {
      on_reported(*reported);
      return Next::Continue;
    }
    return std::visit([this](const auto& value) { return on(value); }, event.value);
  }

  // A failure a part of the launcher reported on its own: the launch goes on (or ends later with its own Error).
  void on_reported(const Event::Error& e) {
    std::string text = e.error.display();
    spdlog::info("[game] erreur signalee: {}", text);
    log_lines(std::move(text));
  }

  // Whole lines for the launch log: a text without a final newline is ended with one.
  void log_lines(std::string text) {
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    // The filter may keep text back, so an empty result sends no event; on(Finished) flushes what
    // is left when a played game ends.
    std::string shown = filter_game_output(ctx_.output_filter, text);
    if (!shown.empty()) send_log(std::move(shown));
  }

  void emit(std::string_view name, const OrderedJson& payload) { (void)app_.emit(name, payload); }

  void set_game_running(bool running) {
    if (svc_.set_game_running) svc_.set_game_running(running);
  }

  // Downloads and file checks share one page event. A check shows a fixed text in place of the
  // estimate and adds "phase"; a download shows the last Speed and Eta texts, or placeholders
  // before the first ones arrive.
  void send_progress(std::uint64_t done, std::uint64_t total, bool verification) {
    OrderedJson payload;
    payload["id"] = ctx_.launch_id;
    payload["progress"] = progress_percent(done, total);
    payload["status"] = "downloading";
    payload["speed"] = last_speed_.empty() ? std::string("0 MB/s") : last_speed_;
    payload["eta"] = verification ? std::string("Verification...")
                                  : (last_eta_.empty() ? std::string("Calcul en cours...") : last_eta_);
    payload["downloadedSize"] = format_size(done);
    payload["totalSize"] = format_size(total);
    if (verification) payload["phase"] = "verification";
    emit("minecraft-download-progress", payload);
  }

  Next on(const Event::Progress& e) {
    send_progress(e.downloaded, e.total, false);
    return Next::Continue;
  }
  Next on(const Event::Speed& e) {
    last_speed_ = speed_text(e.bytes_per_second);
    return Next::Continue;
  }
  Next on(const Event::Eta& e) {
    last_eta_ = eta_text(e.seconds);
    return Next::Continue;
  }
  Next on(const Event::Status&) { return Next::Continue; }
  Next on(const Event::InstallerOutput&) { return Next::Continue; }
  Next on(const Event::VerifyProgress& e) {
    send_progress(e.done, e.total, true);
    return Next::Continue;
  }

  Next on(const Event::Log& e) {
    log_lines(e.line);
    return Next::Continue;
  }

  void send_log(std::string text) {
    OrderedJson payload;
    payload["launchId"] = ctx_.launch_id;
    payload["text"] = std::move(text);
    emit("minecraft-log", payload);
  }

  Next on(const Event::GameStarted&) {
    // A repeated GameStarted must not end the download span twice or hide the window again.
    if (game_started_) return Next::Continue;
    game_started_ = true;
    if (ctx_.download_span) svc_.perf->end_span(ctx_.perf_session, *ctx_.download_span, "ok", std::nullopt, std::nullopt);
    svc_.perf->record_mark(ctx_.perf_session, "spawn", std::nullopt);
    emit("minecraft-download-complete", OrderedJson{{"id", ctx_.launch_id}});
    emit("minecraft-game-started", OrderedJson{{"launchId", ctx_.launch_id}});
    set_game_running(true);
    if (!ctx_.debug_mode) {
      app_.run_on_ui_thread([](AppHandle& app) {
        auto main = app.get_window("main");
        if (!main) return;
        (void)main->hide();
        spdlog::info("[game] launcher masque (Minecraft en cours)");
      });
    }
    return Next::Continue;
  }

  Next on(const Event::Finished& e) {
    // The flag is shared with code outside the task, so it is read when Finished arrives. A
    // preload's end is reported as a completed download, with no closed event and no window
    // change.
    if (ctx_.preloaded->load()) {
      spdlog::info("[game] precharge termine (reason={}, code={})", reason_text(e.aborted), code_text(e.exit_code));
      (void)take_launch_handle(*svc_.slot);
      svc_.perf->end_session(ctx_.perf_session, Json{{"preload", true}});
      OrderedJson payload;
      payload["id"] = ctx_.launch_id;
      payload["preload"] = true;
      emit("minecraft-download-complete", payload);
      return Next::Stop;
    }
    if (std::string rest = flush_game_output(ctx_.output_filter); !rest.empty()) send_log(std::move(rest));
    spdlog::info("[game] jeu ferme (reason={}, code={})", reason_text(e.aborted), code_text(e.exit_code));
    set_game_running(false);
    (void)take_launch_handle(*svc_.slot);
    // A real exit code wins even for an aborted launch. Without one, an abort counts as 1 and any
    // other end as 0, so a plain close sends 0 and records no failed span.
    const std::int64_t code = e.exit_code ? *e.exit_code : (e.aborted ? 1 : 0);
    if (e.aborted) {
      failed_span("abort", std::nullopt, "aborted");
    } else if (code != 0) {
      failed_span("JVM crash", Json{{"exitCode", code}}, fmt::format("exit code {}", code));
    }
    svc_.perf->end_session(ctx_.perf_session, Json{{"code", code}});
    OrderedJson payload;
    payload["launchId"] = ctx_.launch_id;
    payload["code"] = code;
    emit("minecraft-game-closed", payload);
    app_.run_on_ui_thread([](AppHandle& app) {
      auto main = app.get_window("main");
      if (!main) return;
      if (auto shown = main->show(); !shown) {
        spdlog::warn("[game] echec re-affichage du launcher: {}", shown.error().message);
      }
      (void)main->focus();
      spdlog::info("[game] launcher re-affiche (Minecraft ferme)");
    });
    return Next::Continue;
  }

  Next on(const Event::Error& e) {
    const std::string error = e.error.display();
    spdlog::info("[game] erreur de lancement: {}", error);
    failed_span("launchError", std::nullopt, error);
    svc_.perf->end_session(ctx_.perf_session, Json{{"failed", true}});
    OrderedJson payload;
    payload["id"] = ctx_.launch_id;
    payload["error"] = error;
    emit("minecraft-download-error", payload);
    // Before GameStarted this task has not hidden the window, so there is nothing to bring back.
    if (game_started_) {
      app_.run_on_ui_thread([](AppHandle& app) {
        auto main = app.get_window("main");
        if (!main) return;
        (void)main->show();
        (void)main->focus();
        spdlog::info("[game] launcher re-affiche (erreur apres demarrage du jeu)");
      });
    }
    set_game_running(false);
    release_launch_slot(*svc_.slot, ctx_.slot_claim);
    return Next::Stop;
  }

  // Pairs a step's start with its end through step_spans_, which maps step ids to perf span ids.
  // Start "a", then start "b" with parent "a", opens b's span under a's; any phase other than
  // "start" closes the step's span.
  Next on(const mcl::ProgressStep& step) {
    if (step.phase == "start") {
      std::optional<std::string> parent;
      // A parent with no open span leaves the new span without a parent instead of dropping it.
      if (step.parent_id && !step_spans_.empty()) {
        if (auto it = step_spans_.find(*step.parent_id); it != step_spans_.end()) parent = it->second;
      }
      auto span = svc_.perf->start_span(ctx_.perf_session, step.label, step.category, step.detail, std::move(parent));
      if (span) step_spans_[step.id] = std::move(*span);
      return Next::Continue;
    }
    auto it = step_spans_.find(step.id);
    if (it == step_spans_.end()) return Next::Continue;
    const std::string span = std::move(it->second);
    step_spans_.erase(it);
    std::optional<PerfError> error;
    // A message is attached as the error whatever the status, but the span ends as "ok" unless the
    // status is exactly "error".
    if (step.message) error = PerfError{*step.message, std::nullopt};
    svc_.perf->end_span(ctx_.perf_session, span, step.status == "error" ? "error" : "ok", std::move(error), step.detail);
    return Next::Continue;
  }

  // A span of the launch session that starts and ends at once with status "error".
  void failed_span(std::string_view name, std::optional<Json> meta, std::string message) {
    auto span = svc_.perf->start_span(ctx_.perf_session, name, "spawn", std::move(meta), std::nullopt);
    if (span) svc_.perf->end_span(ctx_.perf_session, *span, "error", PerfError{std::move(message), std::nullopt}, std::nullopt);
  }

  // ctx_ must stay declared before app_: the constructor binds app_ to the application that ctx_
  // holds and keeps alive.
  GameTaskContext ctx_;
  GameTaskServices svc_;
  AppHandle& app_;
  std::string last_speed_;
  std::string last_eta_;
  bool game_started_ = false;
  std::map<std::string, std::string> step_spans_;
};

}  // namespace

core::Task<void> run_game_task(GameTaskContext context, GameTaskServices services) {
  GameTask task(std::move(context), std::move(services));
  co_await task.run();
}

}  // namespace app::game
