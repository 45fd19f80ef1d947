#pragma once
// What both shells do with a call from the page once they have its command and arguments: the
// gate, then the program's dispatcher, the shell's own event operations or the plug-in, answered
// exactly once; and the page's event subscriptions. No toolkit type appears here.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "shell/shell.h"

namespace vlm_print_server::shell {

// The page's subscriptions: event name -> its handler ids, in the order they subscribed. A new
// document has none of the old one's.
class EventListeners {
 public:
  std::int64_t listen(std::string event, std::int64_t handler);
  void unlisten(std::string_view event, std::int64_t handler);
  void clear() { listeners_.clear(); }
  std::span<const std::int64_t> handlers(std::string_view event) const;

 private:
  std::map<std::string, std::vector<std::int64_t>, std::less<>> listeners_;
};

// Where a call came from and what can serve it.
struct PageCallContext {
  App& app;
  const config::GrantTable& grants;
  const std::vector<std::unique_ptr<Plugin>>& plugins;
  const Dispatcher& dispatcher;
  EventListeners& listeners;
  std::string_view window_label;
  // The calling page is one of the embedded files (served under the shell's own origin).
  bool is_local = false;
};

// Answers the call through `reply`, once: refused by the gate, run by the dispatcher, by the
// shell's event operations ("plugin:event|listen", "unlisten", "emit", "emit_to") or by the
// plug-in; an unknown command or operation, and a handler that throws, answer with an error.
void route_page_call(const PageCallContext& call, const std::string& cmd,
                     const nlohmann::json& args, Reply reply);

// A text member of a JSON object, or `fallback` when it is missing or not text.
std::string text_member(const nlohmann::json& object, const char* key, std::string fallback = {});
// The page's options for a dialog or notification: {options: {...}}, or the members given directly.
const nlohmann::json& dialog_options(const nlohmann::json& args);

}  // namespace vlm_print_server::shell
