/*
 * Checks list_printers_json, which writes the installed printers as a compact JSON array, and
 * read_printer_info_list, which reads such text back into PrinterInfo records. Reading accepts
 * objects or four-element arrays. Every reported error ends with the line and column where reading
 * stopped.
 */
#include "print/printer_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/virtual_printers.h"

namespace {

using namespace vlm_print_server::print;
using ::testing::ElementsAre;

TEST(PrinterList, WritesOneCompactObjectPerNamedPrinterInOrder) {
  vlm_test::install_printers({});
  EXPECT_EQ(list_printers_json(), "[]");

  auto unnamed = vlm_test::office_printer();
  unnamed.name.reset();
  vlm_test::install_printers(
      {vlm_test::label_printer(), unnamed, vlm_test::label_printer(), vlm_test::office_printer()});
  // The unnamed printer is dropped and the repeated label printer is kept, in installation order.
  // id, name and system_name all carry the printer name.
  EXPECT_EQ(
      list_printers_json(),
      R"([{"id":"Label QL-62","name":"Label QL-62","system_name":"Label QL-62","driver_name":"Label QL Driver"},)"
      R"({"id":"Label QL-62","name":"Label QL-62","system_name":"Label QL-62","driver_name":"Label QL Driver"},)"
      R"({"id":"Office Printer","name":"Office Printer","system_name":"Office Printer","driver_name":"Office Laser Driver"}])");
  // The buffer used to enumerate printers must have been freed.
  EXPECT_EQ(vlm_stand_in::resource_counts().local_blocks, 0u);
}

TEST(PrinterList, EscapedNamesReadBackUnchanged) {
  auto odd = vlm_test::label_printer("Say \"hi\" \\ tab\there \x01 Zürich ✓");
  odd.driver_name = "Drv/\"x\"";
  vlm_test::install_printers({odd});
  const auto text = list_printers_json();
  EXPECT_THAT(text, ::testing::HasSubstr(R"("name":"Say \"hi\" \\ tab\there \u0001 Zürich ✓")"));
  const auto back = read_printer_info_list(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], (PrinterInfo{*odd.name, *odd.name, *odd.name, "Drv/\"x\""}));
}

TEST(PrinterList, ReadsObjectsInAnyKeyOrderWithExtraKeysAndTheArrayForm) {
  // Key order does not matter, and unknown keys are skipped whatever they hold. An array of four
  // strings maps in the order id, name, system_name, driver_name.
  const auto list = read_printer_info_list(
      " [ {\"driver_name\":\"D\",\"extra\":{\"id\":[1,{\"x\":null}]},\"system_name\":\"S\","
      "\"name\":\"N\",\"id\":\"I\",\"more\":[\"a\"]},\n\t[\"a\",\"b\",\"c\",\"d\"] ]\r\n ");
  ASSERT_TRUE(list) << list.error();
  EXPECT_THAT(*list, ElementsAre(PrinterInfo{"I", "N", "S", "D"}, PrinterInfo{"a", "b", "c", "d"}));
  EXPECT_TRUE(read_printer_info_list("[]")->empty());
}

TEST(PrinterList, ReadingReasonsCarryTheirPlace) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"([{"id":"a","name":"b","system_name":"c"}])",
       "missing field `driver_name` at line 1 column 40"},
      {R"([{"name":"b","system_name":"c","driver_name":"d"}])",
       "missing field `id` at line 1 column 49"},
      {R"([{"driver_name":"d","id":"a"}])", "missing field `name` at line 1 column 29"},
      {"[\n{\"id\":\"a\",\"id\":\"b\"}]", "duplicate field `id` at line 2 column 14"},
      {R"([["a","b","c"]])",
       "invalid length 3, expected struct PrinterInfo with 4 elements at line 1 column 14"},
      {R"([["a","b","c","d","e"]])",
       "invalid length 5, expected struct PrinterInfo with 4 elements at line 1 column 22"},
      {R"([{"id":5,"name":"b","system_name":"c","driver_name":"d"}])",
       "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"([["a",null,"c","d"]])", "invalid type: null, expected a string at line 1 column 10"},
      {R"([{"id":"a","name":{}}])", "invalid type: map, expected a string at line 1 column 19"},
      {R"(["x"])", "invalid type: string \"x\", expected struct PrinterInfo at line 1 column 4"},
      {R"([1.0])",
       "invalid type: floating point `1.0`, expected struct PrinterInfo at line 1 column 4"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto result = read_printer_info_list(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.reason) << c.text;
  }
}

TEST(PrinterList, SyntaxErrorsUseTheReadersMessageAndPlace) {
  for (const char* text : {"", "[", "[] x", "[{\"id\":}]", "[\n  tru]"}) {
    const auto result = read_printer_info_list(text);
    ASSERT_FALSE(result) << text;
    EXPECT_THAT(result.error(), ::testing::MatchesRegex(".+ at line [0-9]+ column [0-9]+")) << text;
    // The JSON library's own exception prefix must not leak into the message.
    EXPECT_THAT(result.error(), ::testing::Not(::testing::HasSubstr("json.exception")));
  }
  EXPECT_THAT(read_printer_info_list("[\n  tru]").error(),
              ::testing::EndsWith(" at line 2 column 6"));
}

}  // namespace
