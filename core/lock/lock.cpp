/*
 * Supplies the helpers behind lock_or_recover: one turns a typeid name into readable text, the
 * other logs that a poisoned lock was taken.
 */
#include "core/lock/lock.hpp"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>
#include <spdlog/spdlog.h>

namespace core::detail {

std::string demangle_type_name(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the deleter has to be std::free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled != nullptr) return std::string(demangled.get());
  return std::string(mangled);
}

void report_poisoned_lock(std::string_view type_name) noexcept {
  try {
    spdlog::error("[lock] verrou empoisonne sur {} : reprise de l'etat", type_name);
  } catch (...) {
    // Logging must never turn a recovered lock into a failure.
  }
}

}  // namespace core::detail
