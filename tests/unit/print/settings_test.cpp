/*
 * Checks how PrintSettings and MediaSize records are read from parsed JSON, written as JSON text
 * and shown as debug text. Reading takes an object or a five-element array and reports the first
 * failure in fixed wording. The cases pin down the error texts, the order in which fields are
 * checked, the paper number range, the accepted scale forms and the float formatting in messages.
 * Writing and debug output are checked for key order, omitted fields and escaping, and a written
 * record must read back unchanged.
 */
#include "print/settings.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vlm_print_server::print::format_print_settings_debug;
using vlm_print_server::print::format_scale_mode_debug;
using vlm_print_server::print::format_text_debug;
using vlm_print_server::print::MediaSize;
using vlm_print_server::print::PrintSettings;
using vlm_print_server::print::read_print_settings;
using vlm_print_server::print::ScaleMode;
using vlm_print_server::print::write_media_size_json;
using vlm_print_server::print::write_media_size_list_json;
using vlm_print_server::print::write_print_settings_json;

// Builds the expected record, with media size and paper number left empty unless given.
PrintSettings settings(std::string orientation, std::string quality, ScaleMode scale,
                       std::optional<std::string> media = std::nullopt,
                       std::optional<std::int16_t> paper = std::nullopt) {
  return PrintSettings{std::move(orientation), std::move(quality), scale, std::move(media), paper};
}

TEST(ReadPrintSettings, AcceptedForms) {
  struct Case {
    const char* input;
    PrintSettings expected;
  };
  // Optional fields may be absent or null, and the scale may be a string or a single-key map
  // holding null. Paper numbers reach both ends of the 16-bit range, 32767 and -32768.
  const Case cases[] = {
      {R"({"orientation":"landscape","quality":"high","scale":"fit"})",
       settings("landscape", "high", ScaleMode::Fit)},
      {R"({"orientation":"portrait","quality":"low","scale":"none","media_size":"62x100mm",
           "paper_id":259})",
       settings("portrait", "low", ScaleMode::None, "62x100mm", 259)},
      {R"({"orientation":"","quality":"","scale":{"stretch":null},"media_size":null,
           "paper_id":null})",
       settings("", "", ScaleMode::Stretch)},
      // Other keys are skipped whatever they hold; texts stay exactly as sent.
      {R"({"x":[1,{}],"Orientation":null,"orientation":" Land","quality":"HIGH","scale":"stretch",
           "zz":{"a":1},"extra":null})",
       settings(" Land", "HIGH", ScaleMode::Stretch)},
      {R"({"orientation":"p","quality":"q","scale":"fit","paper_id":32767})",
       settings("p", "q", ScaleMode::Fit, std::nullopt, 32767)},
      {R"({"orientation":"p","quality":"q","scale":"fit","paper_id":-32768})",
       settings("p", "q", ScaleMode::Fit, std::nullopt, -32768)},
      // A repeated key: the last value counts.
      {R"({"orientation":"a","orientation":"b","quality":"q","scale":"fit"})",
       settings("b", "q", ScaleMode::Fit)},
      {R"(["landscape","high","fit",null,null])", settings("landscape", "high", ScaleMode::Fit)},
      {R"(["landscape","high",{"none":null},"A4",9])",
       settings("landscape", "high", ScaleMode::None, "A4", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each input is parsed by the JSON library first, so read_print_settings receives a parsed
    // value.
    const auto result = read_print_settings(json::parse(c.input));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

// The scale text is compared case-sensitively against fit, stretch and none. A map form must have
// exactly one key whose value is null, and an unknown key is reported before its value is looked
// at.
TEST(ReadPrintSettings, Reasons) {
  struct Case {
    const char* input;
    const char* reason;
  };
  // Errors name what was found: whole numbers keep their sign and strings appear in double quotes.
  // Floats are shown in shortest form, so 2.59e2 reads as 259.0 and 12345678901234567890123.0 as
  // 1.2345678901234568e22. Paper numbers outside -32768 to 32767 are invalid values rather than
  // invalid types.
  const Case cases[] = {
      // Whole value.
      {"null", "invalid type: null, expected struct PrintSettings"},
      {"true", "invalid type: boolean `true`, expected struct PrintSettings"},
      {"7", "invalid type: integer `7`, expected struct PrintSettings"},
      {"-7", "invalid type: integer `-7`, expected struct PrintSettings"},
      {"1.5", "invalid type: floating point `1.5`, expected struct PrintSettings"},
      {R"("fit")", "invalid type: string \"fit\", expected struct PrintSettings"},
      // Missing fields, in the order orientation, quality, scale; keys are case-sensitive.
      {"{}", "missing field `orientation`"},
      {R"({"Orientation":"landscape","quality":"high","scale":"fit"})",
       "missing field `orientation`"},
      {R"({"orientation":"landscape","scale":"fit"})", "missing field `quality`"},
      {R"({"orientation":"landscape","quality":"high"})", "missing field `scale`"},
      // Texts.
      {R"({"orientation":null,"quality":"high","scale":"fit"})",
       "invalid type: null, expected a string"},
      {R"({"orientation":"l","quality":["high"],"scale":"fit"})",
       "invalid type: sequence, expected a string"},
      {R"({"orientation":"l","quality":"h","scale":"fit","media_size":{}})",
       "invalid type: map, expected a string"},
      {R"({"orientation":"l","quality":"h","scale":"fit","media_size":false})",
       "invalid type: boolean `false`, expected a string"},
      // Paper numbers.
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":32768})",
       "invalid value: integer `32768`, expected i16"},
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":-32769})",
       "invalid value: integer `-32769`, expected i16"},
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i16"},
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":259.0})",
       "invalid type: floating point `259.0`, expected i16"},
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":2.59e2})",
       "invalid type: floating point `259.0`, expected i16"},
      // The shortest form: no "+" and no leading zeros in an exponent.
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":1e300})",
       "invalid type: floating point `1e300`, expected i16"},
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":-1.5e-7})",
       "invalid type: floating point `-1.5e-7`, expected i16"},
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":12345678901234567890123.0})",
       "invalid type: floating point `1.2345678901234568e22`, expected i16"},
      {R"({"orientation":"l","quality":"h","scale":"fit","paper_id":"259"})",
       "invalid type: string \"259\", expected i16"},
      // Scale.
      {R"({"orientation":"l","quality":"h","scale":"Fit"})",
       "unknown variant `Fit`, expected one of `fit`, `stretch`, `none`"},
      {R"({"orientation":"l","quality":"h","scale":{"wide":null}})",
       "unknown variant `wide`, expected one of `fit`, `stretch`, `none`"},
      {R"({"orientation":"l","quality":"h","scale":{"wide":1}})",
       "unknown variant `wide`, expected one of `fit`, `stretch`, `none`"},
      {R"({"orientation":"l","quality":"h","scale":{"stretch":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"orientation":"l","quality":"h","scale":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"orientation":"l","quality":"h","scale":{"fit":null,"none":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"orientation":"l","quality":"h","scale":null})",
       "invalid type: null, expected string or map"},
      {R"({"orientation":"l","quality":"h","scale":[]})",
       "invalid type: sequence, expected string or map"},
      // Arrays: exactly five elements, read in order; the first failing one wins.
      {R"(["landscape","high","fit",null])",
       "invalid length 4, expected struct PrintSettings with 5 elements"},
      {"[]", "invalid length 0, expected struct PrintSettings with 5 elements"},
      {R"(["landscape","high","fit",null,null,"x"])",
       "invalid length 6, expected fewer elements in array"},
      {R"(["landscape",1,"fit"])", "invalid type: integer `1`, expected a string"},
      {R"(["landscape","high","fit",null,1.0,"x"])",
       "invalid type: floating point `1.0`, expected i16"},
  };
  // Arrays are read element by element before their length is judged. Six elements whose fifth is
  // 1.0 fail on that element, while six valid ones fail with "expected fewer elements".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = read_print_settings(json::parse(c.input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.reason);
  }
}

// Several wrong keys: the one that comes first in byte order is reported ("media_size",
// "orientation", "paper_id", "quality", "scale"); a missing field only when the others passed.
TEST(ReadPrintSettings, FirstFailingKeyInByteOrder) {
  struct Case {
    const char* input;
    const char* reason;
  };
  // In the first case media_size holds 4 and sorts before the other keys, so its error wins even
  // though scale comes first in the text. In the last case scale is fine, and paper_id 70000 is
  // reported before the missing orientation and quality.
  const Case cases[] = {
      {R"({"scale":1,"quality":2,"paper_id":"x","orientation":3,"media_size":4})",
       "invalid type: integer `4`, expected a string"},
      {R"({"scale":1,"quality":2,"paper_id":"x","orientation":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"scale":1,"quality":2,"paper_id":"x"})", "invalid type: string \"x\", expected i16"},
      {R"({"scale":1,"quality":2})", "invalid type: integer `2`, expected a string"},
      {R"({"scale":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"scale":"fit","paper_id":70000})", "invalid value: integer `70000`, expected i16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = read_print_settings(json::parse(c.input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.reason);
  }
}

// Keys are always written in the order orientation, quality, scale, media_size. media_size is
// written as null when absent, while paper_id is left out entirely unless set.
TEST(WritePrintSettings, KeyOrderAndAbsentFields) {
  EXPECT_EQ(write_print_settings_json(settings("landscape", "high", ScaleMode::Fit)),
            R"({"orientation":"landscape","quality":"high","scale":"fit","media_size":null})");
  EXPECT_EQ(
      write_print_settings_json(settings("portrait", "draft", ScaleMode::Stretch, "A\"4\\", -1)),
      R"({"orientation":"portrait","quality":"draft","scale":"stretch","media_size":"A\"4\\",)"
      R"("paper_id":-1})");
  // Control characters are escaped, while non-ASCII text such as é is written as raw UTF-8.
  EXPECT_EQ(write_print_settings_json(settings("\x01\n", "\xC3\xA9", ScaleMode::None)),
            "{\"orientation\":\"\\u0001\\n\",\"quality\":\"\xC3\xA9\",\"scale\":\"none\","
            "\"media_size\":null}");
  // What is written reads back to the same record.
  const PrintSettings round = settings("landscape", "high", ScaleMode::None, "62x100mm", 259);
  EXPECT_EQ(read_print_settings(json::parse(write_print_settings_json(round))).value(), round);
}

TEST(WriteMediaSize, ObjectsAndList) {
  const MediaSize named{"A4", "A4", true, 9};
  const MediaSize unnamed{"62x100mm", "62 x 100mm", false, std::nullopt};
  EXPECT_EQ(write_media_size_json(named),
            R"({"name":"A4","display_name":"A4","is_default":true,"paper_id":9})");
  // A media size without a paper number omits the paper_id key instead of writing null.
  EXPECT_EQ(write_media_size_json(unnamed),
            R"({"name":"62x100mm","display_name":"62 x 100mm","is_default":false})");
  EXPECT_EQ(write_media_size_list_json({}), "[]");
  // The list is the single objects joined by commas, with no spaces.
  EXPECT_EQ(write_media_size_list_json({named, unnamed}),
            "[" + write_media_size_json(named) + "," + write_media_size_json(unnamed) + "]");
}

TEST(SettingsDebugText, Settings) {
  // The debug form names the struct and its fields, quotes texts, shows the scale by its variant
  // name and wraps optionals in Some(...) or None.
  EXPECT_EQ(format_print_settings_debug(settings("landscape", "high", ScaleMode::Fit, "62x100mm")),
            "PrintSettings { orientation: \"landscape\", quality: \"high\", scale: Fit, "
            "media_size: Some(\"62x100mm\"), paper_id: None }");
  EXPECT_EQ(format_print_settings_debug(settings("p", "q", ScaleMode::Stretch, std::nullopt, 259)),
            "PrintSettings { orientation: \"p\", quality: \"q\", scale: Stretch, "
            "media_size: None, paper_id: Some(259) }");
  // An empty optional record is shown as None, and a present one is wrapped in Some(...).
  EXPECT_EQ(format_print_settings_debug(std::optional<PrintSettings>{}), "None");
  EXPECT_EQ(format_print_settings_debug(
                std::optional<PrintSettings>{settings("", "", ScaleMode::None, "", -32768)}),
            "Some(PrintSettings { orientation: \"\", quality: \"\", scale: None, "
            "media_size: Some(\"\"), paper_id: Some(-32768) })");
  // Each scale mode prints its capitalised variant name, so the None mode reads the same as an
  // empty optional.
  EXPECT_EQ(format_scale_mode_debug(ScaleMode::Fit), "Fit");
  EXPECT_EQ(format_scale_mode_debug(ScaleMode::Stretch), "Stretch");
  EXPECT_EQ(format_scale_mode_debug(ScaleMode::None), "None");
}

TEST(SettingsDebugText, TextEscapes) {
  struct Case {
    std::string input;
    const char* expected;
  };
  // Quotes and backslashes get a backslash, tab, CR, LF and NUL get short escapes, and a single
  // quote stays as it is. Controls, C1 controls, no-break space, soft hyphen, format characters,
  // combining marks and private-use characters become lower-case hex in u{...} without padding.
  // Printable non-ASCII such as é, ✓ and CJK text is kept raw.
  const Case cases[] = {
      {"plain 'quoted'", "\"plain 'quoted'\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},  // C1 control
      {"\xC2\xA0"
       "a"
       "\xC2\xAD",
       "\"\\u{a0}a\\u{ad}\""},                                 // no-break space, soft hyphen
      {"\xE2\x80\x8B\xEF\xBB\xBF", "\"\\u{200b}\\u{feff}\""},  // format characters
      {"e\xCC\x81", "\"e\\u{301}\""},                          // combining mark
      {"\xEE\x80\x80", "\"\\u{e000}\""},                       // private use
      {"\xF0\x9F\x96\xA8 \xC3\xA9 \xE2\x9C\x93", "\"\xF0\x9F\x96\xA8 \xC3\xA9 \xE2\x9C\x93\""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(format_text_debug(c.input), c.expected);
  }
}

}  // namespace
