/*
 * Checks the error texts of the command argument readers: each wraps its reason in the "invalid
 * args `key` for command `name`" form, and a missing key's reason names the command and the key
 * again.
 */
#include "main/command_args.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vlm_print_server::read_print_settings_arg;
using vlm_print_server::print::PrintSettings;
using vlm_print_server::print::ScaleMode;

TEST(ReadPrintSettingsArg, WrapsReasonsInTheShellError) {
  struct Case {
    json args;
    const char* error;
  };
  // An object without the key and a non-object (the array) give the same missing-key reason; a
  // null value, or a settings object lacking quality, gives a type or field reason instead.
  const Case cases[] = {
      {json::object(),
       "invalid args `settings` for command `set_printer_settings`: "
       "command set_printer_settings missing required key settings"},
      {json::array({1}),
       "invalid args `settings` for command `set_printer_settings`: "
       "command set_printer_settings missing required key settings"},
      {json{{"settings", nullptr}},
       "invalid args `settings` for command `set_printer_settings`: "
       "invalid type: null, expected struct PrintSettings"},
      {json{{"settings", {{"orientation", "l"}}}},
       "invalid args `settings` for command `set_printer_settings`: missing field `quality`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto result = read_print_settings_arg(c.args, "set_printer_settings");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Other keys, here id, are ignored, and the two fields left out come back as nullopt.
  const auto ok = read_print_settings_arg(
      json{{"id", 1}, {"settings", {{"orientation", "l"}, {"quality", "h"}, {"scale", "none"}}}},
      "print_by_id_with_settings");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (PrintSettings{"l", "h", ScaleMode::None, std::nullopt, std::nullopt}));
}

TEST(ReadTextArg, NamesKeyCommandAndReason) {
  using vlm_print_server::read_text_arg;
  // An empty string is a valid text value; only a wrong type, a null or an absent key is an error.
  const json args = {{"id", "Front Desk"}, {"n", 5}, {"z", nullptr}, {"e", ""}};
  EXPECT_EQ(read_text_arg(args, "set_selected_printer", "id").value(), "Front Desk");
  EXPECT_EQ(read_text_arg(args, "set_selected_printer", "e").value(), "");
  EXPECT_EQ(read_text_arg(args, "set_selected_printer", "n").error(),
            "invalid args `n` for command `set_selected_printer`: "
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_text_arg(args, "set_selected_printer", "z").error(),
            "invalid args `z` for command `set_selected_printer`: "
            "invalid type: null, expected a string");
  EXPECT_EQ(read_text_arg(args, "print_by_id", "doc").error(),
            "invalid args `doc` for command `print_by_id`: "
            "command print_by_id missing required key doc");
}

}  // namespace
