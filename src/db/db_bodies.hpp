#pragma once
// The bodies of the page's db_ commands, for the store's part of the protocol table.

#include "src/dispatch/commands/store.hpp"

namespace app {

// Fills every slot of the store's commands.
void add_store_bodies(StoreBodies& bodies);

}  // namespace app
