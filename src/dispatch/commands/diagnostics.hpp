#pragma once
// The perf tracing, report and system information commands (the diagnostics area fills them): one row per command
// with its name, mode, reply kind and arguments in order, then the body slots. One part of the protocol table, which
// src/dispatch/command_list.hpp gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_DIAGNOSTICS_COMMANDS(X) \
  X(diagnostics, perf_build_report, Sync, Value, AppArg, TracerArg, PayloadValue)   \
  X(diagnostics, perf_client_error, Sync, Value, TracerArg, PayloadValue)           \
  X(diagnostics, perf_get_recent_report, Sync, Value, AppArg, TracerArg)            \
  X(diagnostics, perf_get_sessions, Sync, Value, TracerArg)                         \
  X(diagnostics, perf_set_deep, Async, Value, StoreArg, TracerArg, PayloadValue)     \
  X(diagnostics, perf_submit_report, Async, Value, AppArg, StoreArg, TracerArg)     \
  X(diagnostics, system_get_cpu_usage, Async, Value)                                \
  X(diagnostics, system_get_info, Sync, Value)                                      \
  X(diagnostics, system_get_theme, Sync, Text, WebViewWindowArg)
// clang-format on

namespace app {

struct DiagnosticsBodies {
  APP_DIAGNOSTICS_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
