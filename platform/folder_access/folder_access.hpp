#pragma once
// Taking over and re-opening access to a folder tree, for the repair of an instance folder the player's
// account can no longer write.
//
// The Linux layer works with what an unprivileged process can do: ownership cannot be taken, so a take-over
// succeeds only when the entry (or every entry of the tree) already belongs to the effective user; resetting
// and granting add read and write (and search, for folders) for the owner to the entries the effective user
// owns, and never remove a permission or touch the group's or others'. Walks never follow a link: a link is
// neither changed nor entered, and a link given as the top entry is refused.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class FolderAccess {
 public:
  virtual ~FolderAccess() = default;

  // The name of the account the process acts for; nullopt when it cannot be told (or is not UTF-8).
  virtual std::optional<std::string> account_name() = 0;

  // Makes the account the owner of `path` (with `recursive`, of everything below it too). `answer` is the
  // confirmation given for folders the account cannot list ("O" on a first run, "Y" on a second one).
  virtual bool take_over(const std::filesystem::path& path, bool recursive, std::string_view answer) = 0;

  // Puts the access rights of the tree back to their defaults.
  virtual bool reset(const std::filesystem::path& path) = 0;

  // Gives `account` full rights over the tree.
  virtual bool grant(const std::filesystem::path& path, std::string_view account) = 0;
};

// The host's layer.
std::unique_ptr<FolderAccess> make_folder_access();

}  // namespace platform
