/*
 * Turns secrets into the prefixed text kept on disk and back, and clears them from data meant for
 * the page. Sealing runs through try_protect_value and reading through unprotect_value_checked;
 * the other value functions only change how a failure is reported. The account functions apply
 * these to the string tokens in `extra` and in its "meta" object, either in place or on a copy.
 * Nothing is kept between calls: the protector is passed in each time.
 */
#include "src/store/protected_values.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/crypto/crypto.hpp"
#include "core/text/utf8.hpp"

namespace app::store {
namespace {

using core::json::Json;

bool starts_with_version_prefix(std::string_view text) {
  return text.size() >= 7 &&
         (text.starts_with("enc:v1:") || text.starts_with("enc:v2:") || text.starts_with("enc:v3:"));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // Views the same memory as bytes without copying, so the span is valid only while the text
  // behind it lives.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_secret_member(std::string_view name) {
  return std::find(kSecretMembers.begin(), kSecretMembers.end(), name) != kSecretMembers.end();
}

void protect_string_members(const platform::DataProtector& protector, Json::object_t& members,
                            std::span<const std::string_view> keys) {
  for (const std::string_view key : keys) {
    const auto it = members.find(key);
    if (it == members.end() || !it->second.is_string()) continue;
    it->second = protect_value(protector, it->second.get_ref<const std::string&>());
  }
}

}  // namespace

std::expected<std::string, platform::ProtectError> try_protect_value(const platform::DataProtector& protector,
                                                                     std::string_view text) {
  // Sealed text passes through as it is, so protecting an account a second time does not wrap its
  // tokens in another layer.
  if (starts_with_version_prefix(text)) return std::string(text);
  auto sealed = protector.protect(bytes_of(text));
  if (!sealed) return std::unexpected(sealed.error());
  std::string out(kProtectedPrefix);
  out += core::crypto::base64_encode(std::span<const std::uint8_t>(*sealed));
  return out;
}

std::string protect_value(const platform::DataProtector& protector, std::string_view text) {
  auto sealed = try_protect_value(protector, text);
  if (!sealed) {
    spdlog::warn("[store] protection impossible ({}) : valeur enregistree comme enc:unavailable",
                 platform::to_string(sealed.error()));
    // The marker takes the place of the value, so the plain text never reaches the store, but the
    // value cannot be recovered from it: reading it back gives Unreadable.
    return std::string(kProtectionUnavailable);
  }
  return std::move(*sealed);
}

std::expected<std::string, UnprotectFailure> unprotect_value_checked(const platform::DataProtector& protector,
                                                                     std::string_view text) {
  // The current prefix must be tested first, because starts_with_version_prefix matches it too.
  // Once this block is passed, that helper can only be matching "enc:v1:" or "enc:v3:".
  if (text.size() >= 7 && text.starts_with(kProtectedPrefix)) {
    const auto blob = core::crypto::base64_decode(text.substr(kProtectedPrefix.size()));
    if (!blob) return std::unexpected(UnprotectFailure::Unreadable);
    auto plain = protector.unprotect(*blob);
    if (!plain) {
      // Only a missing key is reported as Unavailable, so a caller can keep the sealed text and
      // try later; the remaining errors count as final.
      return std::unexpected(plain.error() == platform::ProtectError::KeyUnavailable ? UnprotectFailure::Unavailable
                                                                                     : UnprotectFailure::Unreadable);
    }
    std::string out(plain->begin(), plain->end());
    // The bytes now live in `out`, so the intermediate buffer is wiped before either return below.
    core::crypto::secure_wipe(*plain);
    if (!core::text::is_valid_utf8(out)) {
      core::crypto::secure_wipe(out);
      return std::unexpected(UnprotectFailure::Unreadable);
    }
    return out;
  }
  if (starts_with_version_prefix(text)) return std::unexpected(UnprotectFailure::Unreadable);
  // Catches "enc:unavailable" and unknown prefixes, which would otherwise be handed out as legacy
  // plain values.
  if (text.size() >= 4 && text.starts_with("enc:")) return std::unexpected(UnprotectFailure::Unreadable);
  return std::string(text);
}

std::optional<std::string> unprotect_value(const platform::DataProtector& protector, std::string_view text) {
  auto plain = unprotect_value_checked(protector, text);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

void protect_account_tokens(const platform::DataProtector& protector, UserAccount& account) {
  protect_string_members(protector, account.extra, kAccountTokenKeys);
  const auto meta = account.extra.find("meta");
  // A "meta" of another kind, such as a string holding JSON text, is left untouched.
  if (meta != account.extra.end() && meta->second.is_object()) {
    protect_string_members(protector, meta->second.get_ref<Json::object_t&>(), kMetaTokenKeys);
  }
}

void unprotect_fields(const platform::DataProtector& protector, Json::object_t& members,
                      std::span<const std::string_view> keys) {
  for (const std::string_view key : keys) {
    const auto it = members.find(key);
    if (it == members.end() || !it->second.is_string()) continue;
    std::optional<std::string> plain = unprotect_value(protector, it->second.get_ref<const std::string&>());
    if (plain) {
      it->second = std::move(*plain);
    } else {
      // The key stays but its sealed text is gone from this object, so nobody mistakes that text
      // for a usable token.
      it->second = nullptr;
    }
  }
}

UserAccount unprotected_account_copy(const platform::DataProtector& protector, const UserAccount& account) {
  // Unsealing works in place, so it is done on a copy and the stored account keeps its sealed
  // tokens.
  UserAccount copy = account;
  unprotect_fields(protector, copy.extra, kAccountTokenKeys);
  const auto meta = copy.extra.find("meta");
  if (meta != copy.extra.end() && meta->second.is_object()) {
    unprotect_fields(protector, meta->second.get_ref<Json::object_t&>(), kMetaTokenKeys);
  }
  return copy;
}

std::vector<UserAccount> clone_accounts_unprotected(const platform::DataProtector& protector,
                                                    std::span<const UserAccount> accounts) {
  std::vector<UserAccount> copies;
  copies.reserve(accounts.size());
  for (const UserAccount& account : accounts) copies.push_back(unprotected_account_copy(protector, account));
  return copies;
}

void strip_secret_members(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) strip_secret_members(element);
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    // Erasing comes before the descent, so removed subtrees are not walked. For example,
    // {"meta":{"accessToken":"x","name":"y"}} becomes {"meta":{"name":"y"}}.
    std::erase_if(members, [](const auto& member) { return is_secret_member(member.first); });
    for (auto& [name, member] : members) strip_secret_members(member);
  }
}

UserAccount strip_account_secrets(UserAccount account) {
  // The map is wrapped as a Json object so that the recursion also covers its top level, then
  // moved back out.
  Json extra(std::move(account.extra));
  strip_secret_members(extra);
  account.extra = std::move(extra.get_ref<Json::object_t&>());
  return account;
}

}  // namespace app::store
