#include "src/program/log_module.hpp"

#include <cstdio>

#include <spdlog/spdlog.h>

#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "src/shell/config.hpp"

namespace app {

namespace {

// What an earlier version (or a hand) left readable by others in the data and cache folders is narrowed, with one
// line.
void narrow_private_folders() {
  std::size_t narrowed = 0;
  for (const auto& folder : {shell::app_data_dir(), shell::app_cache_dir()}) {
    if (folder) narrowed += core::fs::restrict_to_owner(*folder);
  }
  if (narrowed > 0) {
    spdlog::warn("[boot] droits d'acces restreints au seul utilisateur pour {} element(s) des dossiers de donnees "
                 "et de cache",
                 narrowed);
  }
}

}  // namespace

LogModule::LogModule() : Module("log") {}

std::expected<void, std::string> LogModule::start(Setup& setup) {
  // Where the file is goes to stderr, the first place a Linux user looks at when a desktop program misbehaves.
  if (setup.data_dir) {
    core::log::init_logger(*setup.data_dir);
    if (core::log::file_logger_installed()) {
      std::fprintf(stderr, "[boot] journal : %s\n", (*setup.data_dir / "logs" / "main.log").c_str());
    }
  }
  spdlog::info("demarrage {} v{}", shell::kProductName, setup.app->version());
  narrow_private_folders();
  return {};
}

void LogModule::stop() {
  Module::stop();
  if (auto logger = spdlog::default_logger()) logger->flush();
}

}  // namespace app
