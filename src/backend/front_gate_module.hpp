#pragma once
// The front gate's place in the program (step 18 of the setup, right after the main window is built).
//
// Built today: the main window goes straight to the front-end address, or to the local offline page at once when
// that address cannot be loaded, and the pages are told that no front access token is needed (kRequiresToken).
// Still to build: the front-gate thread (a private runtime of this module, raced against its scope's token and
// joined at stop): the web view cache purge on upgrade, the front token, its cookie, the navigation and keeping the
// token fresh; kRequiresToken then turns true.

#include "src/backend/endpoint_module.hpp"
#include "src/module/module.hpp"

namespace app {

class FrontGateModule final : public Module {
 public:
  // Whether the front end is reached through the front gate's access token (the main window's first script
  // tells the pages).
  static constexpr bool kRequiresToken = false;

  explicit FrontGateModule(EndpointModule& endpoints);

  // Takes the main window, built by the step before, to the front end.
  std::expected<void, std::string> start(Setup& setup) override;

 private:
  EndpointModule& endpoints_;
};

}  // namespace app
