#pragma once
// Stand-ins shared by the sign-in tests: a protector that cannot get a key this run, and the members of an
// application handle that the sign-in never uses.

#include <string>
#include <string_view>

#include "platform/protect/protect.hpp"
#include "src/dispatch/handles.hpp"

namespace testsupport {

// Protection unavailable for the whole run (no key for the current user can be had).
class UnavailableProtector final : public platform::DataProtector {
 public:
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> protect(std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::KeyUnavailable);
  }
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> unprotect(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::KeyUnavailable);
  }
};

// An application handle whose events, exits, states and pages go nowhere; the tests' doubles add windows and a
// UI thread of their own.
class AppHandleStub : public app::AppHandle {
 public:
  app::WindowResult<> emit(std::string_view, const core::json::OrderedJson&) override { return {}; }
  void exit(int) override {}
  void restart() override {}
  std::string version() const override { return "0"; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return std::string(path); }

 private:
  app::ManagedStates states_;
};

}  // namespace testsupport
