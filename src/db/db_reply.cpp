/*
 * Turns a DbReply into the JSON text that answers a db_ command. db_reply takes the reply by value
 * and builds the envelope, while data_json visits the variant and picks the writer for the kind it
 * holds. Texts are moved out of the reply as they are written, so a reply is good for one call. An
 * exception on the way becomes the error side of the result.
 */
#include "src/db/db_reply.hpp"

#include <exception>
#include <type_traits>

#include "core/json/json.hpp"

namespace app::db {
namespace {

using core::json::OrderedJson;

// Joins the lambdas into one callable, so std::visit chooses by overload resolution. The bool,
// 64-bit and 32-bit branches are separate so that each matches exactly, with no conversion between
// them.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

OrderedJson data_json(DbData& data) {
  return std::visit(
      Overload{
          [](std::vector<store::UserAccount>& accounts) { return store::user_accounts_to_json(accounts); },
          [](std::vector<AuthItem>& items) {
            OrderedJson list = OrderedJson::array();
            for (auto& item : items) {
              OrderedJson entry = OrderedJson::object();
              entry["key"] = std::move(item.key);
              entry["value"] = std::move(item.value);
              list.push_back(std::move(entry));
            }
            return list;
          },
          [](std::optional<store::UserAccount>& account) {
            // An empty optional becomes null, so the `data` member is still present.
            return account ? store::user_account_to_json(*account) : OrderedJson(nullptr);
          },
          [](std::optional<std::string>& text) { return text ? OrderedJson(std::move(*text)) : OrderedJson(nullptr); },
          [](store::UserSettings& settings) { return store::user_settings_to_json(settings); },
          [](std::string& text) { return OrderedJson(std::move(text)); },
          [](bool flag) { return OrderedJson(flag); },
          [](std::uint64_t count) { return OrderedJson(count); },
          [](std::uint32_t number) { return OrderedJson(static_cast<std::uint64_t>(number)); },
      },
      data);
}

}  // namespace

std::expected<std::string, std::string> db_reply(DbReply reply) {
  try {
    OrderedJson envelope = OrderedJson::object();
    envelope["success"] = reply.success;
    envelope["data"] = data_json(reply.data);
    // Compact, non-ASCII characters as themselves; a text that is not UTF-8 makes the writer fail.
    return envelope.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace app::db
