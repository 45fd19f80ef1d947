/*
 * Carries a page call from the gate's decision to exactly one answer: a refusal, the program's
 * dispatcher, the built-in event operations or the plug-in with the decided name, each falling
 * back to an unknown-command error, and any std::exception becoming an error answer.
 * EventListeners keeps handler ids per event name in a map searchable by string_view. The two JSON
 * helpers read page arguments leniently and fall back rather than throw on a wrong shape.
 */
#include "shell/page_call.h"

#include <exception>
#include <utility>

#include "shell/gate.h"

namespace vlm_print_server::shell {
namespace {

// The shell's own event operations; false for any other operation.
bool invoke_event_operation(const PageCallContext& call, std::string_view operation,
                            const nlohmann::json& args, Reply& reply) {
  // A missing or non-text "event" gives "", which listen refuses, while unlisten and emit go on
  // with it.
  const std::string event = text_member(args, "event");
  if (operation == "listen") {
    const auto handler = args.is_object() ? args.find("handler") : args.end();
    if (event.empty() || handler == args.end() || !handler->is_number_integer()) {
      reply(std::unexpected(
          std::string("invalid args for plugin:event|listen: needs event and handler")));
      return true;
    }
    // The handler id itself is the reply, so the page's later eventId is the same number. A
    // handler that listens twice is stored twice.
    reply(nlohmann::ordered_json(call.listeners.listen(event, handler->get<std::int64_t>())));
  } else if (operation == "unlisten") {
    const auto id = args.is_object() ? args.find("eventId") : args.end();
    if (id != args.end() && id->is_number_integer())
      call.listeners.unlisten(event, id->get<std::int64_t>());
    reply(nlohmann::ordered_json(nullptr));
  } else if (operation == "emit" || operation == "emit_to") {
    const auto payload = args.is_object() ? args.find("payload") : args.end();
    (void)call.app.emit_event(event, payload != args.end() ? *payload : nlohmann::json(nullptr));
    reply(nlohmann::ordered_json(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::int64_t EventListeners::listen(std::string event, std::int64_t handler) {
  listeners_[std::move(event)].push_back(handler);
  return handler;
}

void EventListeners::unlisten(std::string_view event, std::int64_t handler) {
  const auto it = listeners_.find(event);
  // std::erase removes every copy of the id. An emptied vector stays in the map.
  if (it != listeners_.end()) std::erase(it->second, handler);
}

std::span<const std::int64_t> EventListeners::handlers(std::string_view event) const {
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return {};
  // The span views the stored vector, so it is valid only until the listeners for that event
  // change.
  return it->second;
}

void route_page_call(const PageCallContext& call, const std::string& cmd,
                     const nlohmann::json& args, Reply reply) {
  try {
    const GateDecision decision = check_call(call.grants, cmd, call.window_label, call.is_local);
    switch (decision.kind) {
      case GateDecision::Kind::Refused:
        reply(std::unexpected(decision.error));
        return;
      case GateDecision::Kind::Command:
        // An empty dispatcher, or one that returns false, means the command is unknown.
        if (!call.dispatcher || !call.dispatcher(call.app, cmd, args, reply))
          reply(std::unexpected(unknown_command_error(cmd)));
        return;
      case GateDecision::Kind::PluginOperation:
        break;
    }
    if (decision.plugin == "event") {
      if (!invoke_event_operation(call, decision.operation, args, reply))
        reply(std::unexpected(unknown_command_error(cmd)));
      return;
    }
    // Plug-ins are searched in list order, and the first one with a matching name takes the call.
    for (const auto& plugin : call.plugins) {
      if (plugin->name() == decision.plugin) {
        if (!plugin->invoke(call.app, decision.operation, args, reply))
          reply(std::unexpected(unknown_command_error(cmd)));
        return;
      }
    }
    reply(std::unexpected(unknown_command_error(cmd)));
  } catch (const std::exception& e) {
    // A command or operation that throws still answers its call (once: a later answer is ignored).
    reply(std::unexpected(std::string(e.what())));
  }
}

// For example {"title": 5} with key "title" gives `fallback`, as does a non-object.
std::string text_member(const nlohmann::json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// {options: {...}} gives the inner object, while {options: "x"} gives args itself. The result
// refers into args, so args must outlive it.
const nlohmann::json& dialog_options(const nlohmann::json& args) {
  if (args.is_object()) {
    if (const auto it = args.find("options"); it != args.end() && it->is_object()) return *it;
  }
  return args;
}

}  // namespace vlm_print_server::shell
