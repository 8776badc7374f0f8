#pragma once
// The local store: document, file, protected values and operations.

#include "src/store/app_store.hpp"
#include "src/store/operations.hpp"
#include "src/store/protected_values.hpp"
#include "src/store/store_data.hpp"
