/*
 * Routes GLib's structured log records into the program's log; on Windows it compiles to an empty
 * installer. install_glib_log_bridge registers write_glib_record once. Each record's level is
 * mapped and filtered by enabled, and its MESSAGE and GLIB_DOMAIN fields become the message and
 * the target.
 */
#include "log/glib_log_bridge.h"

#ifndef _WIN32

#include <glib.h>

#include <cstring>
#include <mutex>

#include "log/logging.h"

namespace vlm_print_server::logging {
namespace {

Level from_glib(GLogLevelFlags flags) {
  // Checked from most to least severe, so flags with several bits set take the most severe level;
  // anything unmatched, DEBUG included, becomes Debug.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  // A negative length marks a NUL-terminated value; otherwise the length bounds the text.
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                   gpointer) {
  const Level level = from_glib(flags);
  // Filtered records still count as handled, so they are dropped here.
  if (!enabled(level)) return G_LOG_WRITER_HANDLED;
  std::string_view target = GLIB_DEFAULT_TARGET;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      const auto domain = field_text(fields[i]);
      // An empty domain keeps the default target.
      if (!domain.empty()) target = domain;
    }
  }
  write(level, target, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() {
  // GLib allows one writer per process and aborts on a second one.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib_record, nullptr, nullptr); });
}

}  // namespace vlm_print_server::logging

#else

namespace vlm_print_server::logging {
void install_glib_log_bridge() {}
}  // namespace vlm_print_server::logging

#endif
