/*
 * Collects plug-ins, a setup hook, a dispatcher and the automation flag through chained calls that
 * each return the builder; run hands them to the application.
 */
#include <utility>

#include "shell/shell.h"

namespace vlm_print_server::shell {

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Builder& Builder::allow_automation() {
  automation_ = true;
  return *this;
}

}  // namespace vlm_print_server::shell
