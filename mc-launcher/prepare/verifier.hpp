#pragma once
// Checking an instance's files against the disk.
//
// - `verify_bundle`: the verification of the preparation. Writes the files whose content the bundle carries
//   ("CFILE"), leaves the player's protected files alone, trusts unchanged files through the verify cache
//   (size + modification time + expected SHA-1), hashes the others at most `check_concurrency` at a time,
//   keeps in the cache exactly the files it trusted (the file is left untouched when that is what it already
//   holds) and returns the files to download. Never fails.
// - `verify_files_concurrently`: the re-check just before the game starts: hashes every given file again,
//   without cache and without repair, and reports the ones that fail.
//
// Paths are '/'-separated texts compared byte for byte. Every file-system query and every hash runs on the
// blocking pool; the coroutines resume on the caller's executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/minecraft/asset_objects.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/minecraft/path_policy.hpp"
#include "mc-launcher/minecraft/verify_cache.hpp"
#include "mc-launcher/types/launch_options.hpp"

namespace mcl {

// Files hashed at the same time by one check.
inline constexpr std::size_t kCheckConcurrency = 24;

// The verification context of one preparation (the launch builds a second one for its re-check).
struct BundleVerifier {
  std::optional<ManagedFiles> managed_files;  // the pack's declaration, attached by install_bundle_verifier
  std::string root;                           // game data folder, every '\' turned into '/'
  std::vector<std::string> ignored;           // names the player keeps
  std::optional<std::string> instance_id;
  std::size_t check_concurrency = kCheckConcurrency;
};

// Copies the inputs, turns every '\' of the root into '/'; no declaration yet.
BundleVerifier new_bundle_verifier(std::string_view root, std::optional<std::string> instance_id,
                                   std::vector<std::string> ignored);

// Replaces whatever `slot` held by `verifier` with the declaration attached (none stays none).
void install_bundle_verifier(std::optional<BundleVerifier>& slot, BundleVerifier verifier,
                             std::optional<ManagedFiles> managed_files);

// The root without trailing '/', followed by "/instances/<id>" when an instance id is set.
std::string game_dir_path(const BundleVerifier& verifier);

// The path policy of the ignored names, with the pack's two sets when the verifier holds a declaration.
PathPolicy refresh_path_policy(const BundleVerifier& verifier);

// What is removed from a file's full path to make its verify-cache key: the root followed by "/", or by
// "/instances/<id>/" when an instance id is set.
std::string verify_cache_key_prefix(const BundleVerifier& verifier);

// Whole milliseconds since the Unix epoch from a stat time: seconds * 1000 + nanoseconds / 1,000,000; 0
// before the epoch.
std::int64_t stat_time_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The previous verify cache of `verifier`, read on the blocking pool from the moment this is called, so that
// the reading overlaps what the preparation does before its verification. Handed to verify_bundle.
struct VerifyCacheAhead {
  struct State {
    VerifyCacheSnapshot snapshot;  // set before `read` is cancelled
    core::CancellationToken read;  // cancelled once the reading has ended, well or not
  };
  std::shared_ptr<State> state;
};
VerifyCacheAhead read_verify_cache_ahead(const BundleVerifier& verifier);

// The verification step's work (without its progress records). `files` holds paths relative to the root.
// Returns the entries to download, their `path` made absolute with join_normalized and their `parent` set:
// first the missing files and those of the wrong size, then the hash mismatches, each part in list order.
// The previous cache is the one read ahead, or is read now when none is given. `verifier` must outlive the
// task.
core::Task<std::vector<BundleFile>> verify_bundle(const BundleVerifier& verifier, std::vector<BundleFile> files,
                                                  std::optional<VerifyCacheAhead> ahead = std::nullopt);
// The same, for a bundle whose asset objects are held compactly: an object is made an entry only when it is
// handed on (downloaded or hashed), so a warm run holds 32 bytes per trusted object.
core::Task<std::vector<BundleFile>> verify_bundle(const BundleVerifier& verifier, BundleList files,
                                                  std::optional<VerifyCacheAhead> ahead = std::nullopt);

// Adds files that a download has just delivered and checked against their expected SHA-1 (`delivered`, full
// paths) to the verify cache, so that the next verification trusts them without reading them. Entries whose
// expected SHA-1 is not 40 lower-case hexadecimal characters are left out (the verification compares digests
// byte for byte, so such a file never passes it). Errors are ignored.
core::Task<void> record_downloaded_files(const BundleVerifier& verifier, std::vector<BundleFile> delivered);

// The verify-cache key of a full path: the path with the first occurrence of verify_cache_key_prefix removed.
std::string verify_cache_key(const BundleVerifier& verifier, std::string_view full_path);

// One file queued for hashing by the verification.
struct HashJob {
  BundleFile entry;  // path already absolute
  std::string key;   // verify-cache key
  std::uint64_t length = 0;
  std::int64_t mtime_ms = 0;
};

struct HashResult {
  std::size_t index = 0;            // position of the job in the job list
  std::optional<std::string> sha1;  // none when the file could not be hashed
};

// SHA-1 of every job's file, at most `limit` at once (0 counts as 1); one result per job, in job order.
// `jobs` must outlive the task.
core::Task<std::vector<HashResult>> concurrent_file_hashes(const std::vector<HashJob>& jobs, std::size_t limit);

// SHA-1 of one file as 40 lower-case hexadecimal characters, or none when it cannot be read.
core::Task<std::optional<std::string>> sha1_file_async(std::string path);

// The re-check of `entries` (absolute paths): per entry, the metadata must be readable, the length must equal
// the expected size when one is known, and the SHA-1 must equal the expected one. At most `limit` checks at
// once (0 counts as 1). One element per entry in completion order: none for a file that passed, its path for
// one that failed.
core::Task<std::vector<std::optional<std::string>>> verify_files_concurrently(std::vector<BundleFile> entries,
                                                                              std::size_t limit);

// Copies of the entries the re-check hashes again (needs_recheck), in list order.
std::vector<BundleFile> collect_files_to_recheck(const std::vector<BundleFile>& files, std::string_view game_dir,
                                                 const PathPolicy& policy);

}  // namespace mcl
