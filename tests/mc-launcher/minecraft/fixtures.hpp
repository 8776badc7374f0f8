// Small helpers shared by the metadata tests: a runtime to await tasks on, the step records a task sent,
// and a stored-entry zip writer for package archives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl::testing {

struct EventChannel {
  EventChannel() {
    auto [s, r] = core::make_channel<LauncherEvent>();
    sender = std::move(s);
    receiver.emplace(std::move(r));
  }
  // Every event sent so far.
  std::vector<LauncherEvent> drain() {
    std::vector<LauncherEvent> out;
    while (auto e = receiver->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<ProgressStep> steps() {
    std::vector<ProgressStep> out;
    for (auto& e : drain()) {
      if (const auto* step = e.get_if<ProgressStep>()) out.push_back(*step);
    }
    return out;
  }
  EventSender sender;
  std::optional<EventReceiver> receiver;
};

struct ZipEntry {
  std::string name;  // a name ending in '/' is a folder
  std::string content;
  std::uint32_t mode = 0100644;
};

// A zip archive whose entries are stored uncompressed, with POSIX modes.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace mcl::testing
