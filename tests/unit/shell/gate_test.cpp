/*
 * Tests check_call, which sorts a page call into an own command, a granted plug-in operation or a
 * refusal with its text, using the command name, the window label and whether the page is the
 * embedded content. The grants come from the table that build_app_context makes from default
 * EmbeddedAssets. The tests also cover Reply, a copyable answer handle whose copies share one
 * answered state, so exactly one result reaches the callback even when several copies or threads
 * answer or none does.
 */
#include "shell/gate.h"

#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "shell/shell.h"

namespace {

using vlm_print_server::config::build_app_context;
using vlm_print_server::config::EmbeddedAssets;
using vlm_print_server::shell::check_call;
using vlm_print_server::shell::GateDecision;
using Kind = GateDecision::Kind;

// The function-local static is built once, on first use, and shared by every test in this file.
const vlm_print_server::config::GrantTable& grants() {
  static const auto context = build_app_context(EmbeddedAssets{});
  return context.grants;
}

// Content that is not the embedded page is refused before anything else. A name without the
// "plugin:" form passes as a Command. A plug-in name needs a non-empty plugin and a '|', otherwise
// it is "not found". A grant matches only the exact case and the window label "main".
TEST(PageCallGate, DecidesByCommandWindowAndContent) {
  struct Case {
    std::string cmd;
    std::string window;
    bool local;
    Kind kind;
    std::string plugin_or_error;
  };
  const Case cases[] = {
      // The program's own commands need no grant, and unknown names reach the dispatcher,
      // which answers them as not found.
      {"init_server", "main", true, Kind::Command, ""},
      {"no_such_command", "main", true, Kind::Command, ""},
      // Granted operations for the window "main" showing the embedded page.
      {"plugin:dialog|save", "main", true, Kind::PluginOperation, "dialog"},
      {"plugin:notification|notify", "main", true, Kind::PluginOperation, "notification"},
      {"plugin:event|listen", "main", true, Kind::PluginOperation, "event"},
      {"plugin:shell|open", "main", true, Kind::PluginOperation, "shell"},
      // Outside the table: the shell's own window and path services, the logging plug-in.
      {"plugin:window|close", "main", true, Kind::Refused,
       "plugin:window|close not allowed on window \"main\": no capability grants it"},
      {"plugin:path|resolve_directory", "main", true, Kind::Refused,
       "plugin:path|resolve_directory not allowed on window \"main\": no capability grants it"},
      {"plugin:log|log", "main", true, Kind::Refused,
       "plugin:log|log not allowed on window \"main\": no capability grants it"},
      // Case matters, and the grant is for the label "main" only.
      {"plugin:Dialog|save", "main", true, Kind::Refused,
       "plugin:Dialog|save not allowed on window \"main\": no capability grants it"},
      {"plugin:dialog|save", "other", true, Kind::Refused,
       "plugin:dialog|save not allowed on window \"other\": no capability grants it"},
      // Not a plug-in operation's form at all.
      {"plugin:dialog", "main", true, Kind::Refused, "command plugin:dialog not found"},
      {"plugin:|save", "main", true, Kind::Refused, "command plugin:|save not found"},
      // Content that is not the embedded page gets nothing, not even the program's commands.
      {"init_server", "main", false, Kind::Refused,
       "init_server refused: the page is not the application's own content"},
      {"plugin:event|listen", "main", false, Kind::Refused,
       "plugin:event|listen refused: the page is not the application's own content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " on " + c.window + (c.local ? " (local)" : " (remote)"));
    const GateDecision d = check_call(grants(), c.cmd, c.window, c.local);
    EXPECT_EQ(d.kind, c.kind);
    // The operation is whatever follows the first '|' in the command.
    if (c.kind == Kind::PluginOperation) {
      EXPECT_EQ(d.plugin, c.plugin_or_error);
      EXPECT_EQ(d.operation, c.cmd.substr(c.cmd.find('|') + 1));
    }
    if (c.kind == Kind::Refused) {
      EXPECT_EQ(d.error, c.plugin_or_error);
    }
  }
}

// Each of the table's 26 keys must pass for "main" on local content, so the table's keys and
// check_call's parsing agree.
TEST(PageCallGate, EveryOperationOfTheGrantTablePasses) {
  ASSERT_EQ(grants().operations().size(), 26u);
  for (const auto& op : grants().operations()) {
    EXPECT_EQ(check_call(grants(), op.key, "main", true).kind, Kind::PluginOperation) << op.key;
  }
}

using vlm_print_server::shell::CALL_DROPPED_ERROR;
using vlm_print_server::shell::CallResult;
using vlm_print_server::shell::Reply;

// Answering through the copy marks the original as answered too, so the later error is dropped.
TEST(PageCallReply, AnswersExactlyOnce) {
  std::vector<CallResult> answers;
  {
    Reply reply([&](CallResult r) { answers.push_back(std::move(r)); });
    Reply copy = reply;
    EXPECT_FALSE(reply.answered());
    copy(nlohmann::ordered_json("first"));
    reply(std::unexpected(std::string("second")));
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value(), "first");
}

// When the last handle is destroyed without an answer, CALL_DROPPED_ERROR is delivered once.
TEST(PageCallReply, ACallDroppedUnansweredFails) {
  std::vector<CallResult> answers;
  {
    Reply reply([&](CallResult r) { answers.push_back(std::move(r)); });
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error(), CALL_DROPPED_ERROR);
}

// Each thread captures its own copy of reply; the atomic counter tolerates delivery from any of
// them, and only one delivery may happen.
TEST(PageCallReply, RacingAnswersFromThreadsDeliverOne) {
  std::atomic<int> delivered{0};
  Reply reply([&](CallResult) { ++delivered; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([reply] { reply(nlohmann::ordered_json(1)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1);
}

}  // namespace
