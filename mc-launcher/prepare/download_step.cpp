/*
 * Fetches the files that need downloading as one batch and decides whether the preparation can go
 * on without those that failed. Entries are turned into download items by moving their texts, and
 * the items that arrived are turned back into entries the same way. Failures are matched by path
 * against the libraries and custom assets: one match makes the whole step an error, otherwise the
 * failures are returned beside the delivered entries. The byte total has to be taken before the
 * entries are moved away.
 */
#include "mc-launcher/prepare/download_step.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"

namespace mcl {

DownloadItem to_download_item(BundleFile file, std::string_view root) {
  DownloadItem item;
  item.size = file.size;
  // value_or on the moved optional moves the text out instead of copying it; a missing url becomes
  // "", which to_bundle_file turns back into none.
  item.url = std::move(file.url).value_or(std::string());
  item.path = std::move(file.path);
  item.parent = std::move(file.parent).value_or(std::string());
  item.label = std::move(file.label);
  item.executable = file.executable;
  item.sha1 = std::move(file.sha1);
  item.root = std::string(root);
  return item;
}

std::vector<DownloadItem> to_download_items(std::vector<BundleFile> files) {
  std::vector<DownloadItem> items;
  items.reserve(files.size());
  for (auto& file : files) items.push_back(to_download_item(std::move(file), {}));
  return items;
}

BundleFile to_bundle_file(DownloadItem item) {
  // Reverses the value_or(std::string()) of to_download_item. An entry that held an empty text
  // rather than none also comes back as none.
  const auto text_or_none = [](std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  };
  BundleFile file;
  file.path = std::move(item.path);
  file.label = std::move(item.label);
  file.size = item.size;
  file.sha1 = std::move(item.sha1);
  file.url = text_or_none(item.url);
  file.parent = text_or_none(item.parent);
  file.executable = item.executable;
  return file;
}

std::uint64_t total_expected_bytes(const std::vector<BundleFile>& files) {
  std::uint64_t total = 0;
  // An unknown size counts as 0, so sizes 100, none and 50 give 150: the total can be lower than
  // what is really transferred.
  for (const auto& file : files) total += file.size.value_or(0);
  return total;
}

std::vector<DownloadFailure> select_critical_failures(const std::vector<DownloadFailure>& failures,
                                                      const std::set<std::string>& critical) {
  std::vector<DownloadFailure> out;
  std::copy_if(failures.begin(), failures.end(), std::back_inserter(out),
               [&](const DownloadFailure& f) { return critical.contains(f.path); });
  return out;
}

std::vector<std::string> format_failures(const std::vector<DownloadFailure>& failures) {
  std::vector<std::string> out;
  out.reserve(failures.size());
  for (const auto& f : failures) out.push_back(f.path + " (" + f.message + ")");
  return out;
}

core::Task<std::expected<DownloadStepResult, LauncherError>> run_download_step(DownloadStepInput input,
                                                                              EventSender events,
                                                                              core::CancellationToken cancel) {
  // Returns before the step is opened, so an empty list leaves no progress record.
  if (input.to_download.empty()) co_return DownloadStepResult{};

  // Must precede the conversion below, which empties the list.
  const std::uint64_t total = total_expected_bytes(input.to_download);
  // The entries' texts move into the items: thousands of them are not held twice while the files are fetched.
  std::vector<DownloadItem> items = to_download_items(std::exchange(input.to_download, {}));
  auto executor = co_await asio::this_coro::executor;
  Downloader downloader{
      .client = new_default_client(executor),
      .event_sender = events,
      .cancel_token = cancel,
      .retry_base_ms = 500,
  };
  // One root for the whole list. The verification wrote the paths with '/' only, the root's part included.
  downloader.root = to_forward_slashes(input.root);

  nlohmann::json detail = {{"fileCount", items.size()}, {"bytes", total}};
  std::string step = emit_step_start(events, "Téléchargement", "download", std::nullopt, std::move(detail));
  // A configured concurrency of 0 is raised to 1. An error here concerns the batch as a whole;
  // files that failed singly come back in the returned list.
  auto failures = co_await download_files(downloader, items, total, std::max<std::uint32_t>(input.concurrency, 1),
                                          input.timeout_ms);
  if (!failures) {
    emit_step_end(events, std::move(step), "error", std::nullopt, failures.error().display());
    co_return std::unexpected(failures.error());
  }
  emit_step_end(events, std::move(step));

  if (!failures->empty()) {
    // Failures carry full paths while the two lists are relative, so the lists are rebased first:
    // with root "/data", "libraries/a.jar" is looked up as "/data/libraries/a.jar". This work is
    // done only when something failed.
    std::set<std::string> critical;
    for (const auto* list : {&input.libraries, &input.custom_assets}) {
      for (auto& entry : rebase_entries(*list, input.root)) critical.insert(std::move(entry.path));
    }
    const auto critical_failures = select_critical_failures(*failures, critical);
    if (!critical_failures.empty()) {
      co_return std::unexpected(LauncherError::http(
          fmt::format("{} fichier(s) critique(s) non telecharge(s) : {}", critical_failures.size(),
                      fmt::join(format_failures(critical_failures), " ; "))));
    }
    // Reached only when no failure is critical, so the size of the full list is the count of
    // non-critical ones.
    events.send(LauncherEvent::Log{
        fmt::format("{} fichier(s) non critique(s) non telecharge(s), lancement poursuivi", failures->size())});
  }

  // The items come back as the entries that were delivered; each item's texts move on as it is passed.
  DownloadStepResult result;
  // The views borrow the path texts held in `failures`, which must stay untouched until the loop
  // below has finished.
  std::set<std::string_view> failed;
  for (const auto& failure : *failures) failed.insert(failure.path);
  // Just a capacity: 10 items and 3 failed paths reserve 7. The min keeps the unsigned subtraction
  // from wrapping if there were more failed paths than items.
  result.delivered.reserve(items.size() - std::min(items.size(), failed.size()));
  for (auto& item : items) {
    // The path is tested before the move, which would leave it unusable. Walking the items in
    // order keeps the order of the download list.
    if (!failed.contains(item.path)) result.delivered.push_back(to_bundle_file(std::move(item)));
  }
  // Swapping with an empty vector releases the buffer at once; clear() would keep its capacity.
  std::vector<DownloadItem>().swap(items);
  result.failures = std::move(*failures);
  co_return result;
}

}  // namespace mcl
