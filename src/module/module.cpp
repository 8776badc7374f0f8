/*
 * Maps shutdown onto the task scope: cancel() only signals, stop() cancels and waits.
 */
#include "src/module/module.hpp"

#include <utility>

namespace app {

Module::Module(std::string name) : tasks_(std::move(name)) {}

Module::~Module() = default;

void Module::cancel() { tasks_.cancel(); }

void Module::stop() { tasks_.cancel_and_wait(); }

}  // namespace app
