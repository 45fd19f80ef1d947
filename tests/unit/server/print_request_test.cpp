/*
 * Checks how request bodies become PrintRequest values and how replies become JSON.
 * read_print_request takes only a strict JSON object or a three-element array; parse_print_request
 * tries that first and on any failure reads the body as a form, where a data URL in img sets the
 * format. Given a body it may take over, parse_print_request returns an image that lives in that
 * body's buffer, and any text that grows or stands apart is first charged to a RequestMemory,
 * failing with NO_MEMORY_ERROR when refused. parse_form_data, parse_copies and
 * write_print_response_json are tested on their own.
 */
#include "server/print_request.h"

#include <gtest/gtest.h>

#include "server/print_job.h"

namespace vlm_print_server::server {
// gtest finds this through argument-dependent lookup and uses it to show PrintRequest values in
// failure messages; unset optional members print as none.
void PrintTo(const PrintRequest& r, std::ostream* os) {
  *os << "{image: \"" << r.image << "\", format: " << (r.format ? "\"" + *r.format + "\"" : "none")
      << ", copies: " << (r.copies ? std::to_string(*r.copies) : "none") << "}";
}
}  // namespace vlm_print_server::server

namespace {

using vlm_print_server::server::MAX_BASE64_SIZE;
using vlm_print_server::server::NO_MEMORY_ERROR;
using vlm_print_server::server::parse_copies;
using vlm_print_server::server::parse_form_data;
using vlm_print_server::server::parse_print_request;
using vlm_print_server::server::PrintRequest;
using vlm_print_server::server::PrintResponse;
using vlm_print_server::server::read_print_request;
using vlm_print_server::server::RequestMemory;
using vlm_print_server::server::write_print_response_json;

// Builds the expected value, with format and copies unset unless given.
PrintRequest request(std::string image, std::optional<std::string> format = std::nullopt,
                     std::optional<std::uint32_t> copies = std::nullopt) {
  return PrintRequest{std::move(image), std::move(format), copies};
}

TEST(ReadPrintRequest, AcceptsStrictJson) {
  struct Case {
    std::string body;
    PrintRequest expected;
  };
  // Cases show copies taking the whole uint32 range, null meaning unset, empty strings and zero
  // copies accepted, whitespace around the value allowed, and the array form needing all three
  // elements.
  const Case cases[] = {
      {R"({"image":"QUJD","format":"png"})", request("QUJD", "png")},
      {" \t\r\n{\"copies\":4294967295,\"image\":\"QUJD\"}\n ",
       request("QUJD", std::nullopt, 4294967295u)},
      {R"({"image":"QUJD","format":null,"copies":null})", request("QUJD")},
      {R"({"image":"","copies":0,"format":""})", request("", "", 0)},
      // Other members are skipped, whatever they hold, and may repeat.
      {R"({"x":{"image":1,"y":[1,2,{"z":null}]},"image":"QQ==","x":-1.5e3,"w":[]})",
       request("QQ==")},
      // Escapes are decoded, including "\/" and surrogate pairs; a data URL is not unwrapped.
      {R"({"image":"a\/b\u00e9\ud83d\udda8","format":"\u0070ng"})",
       request("a/b\xC3\xA9\xF0\x9F\x96\xA8", "png")},
      {R"({"image":"data:image/png;base64,AAAA"})", request("data:image/png;base64,AAAA")},
      {R"({"im\u0061ge":"QUJD"})", request("QUJD")},
      // The array form: exactly image, format, copies.
      {R"(["QUJD",null,null])", request("QUJD")},
      {R"(["QUJD","jpg",2])", request("QUJD", "jpg", 2)},
      {" [ \"QUJD\" , \"jpg\" , 2 ] ", request("QUJD", "jpg", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = read_print_request(c.body);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

// Members that are not read only have to follow the JSON grammar; lone surrogates, numbers beyond
// a double and bytes that are not UTF-8 are refused in read members, as the next test shows.
TEST(ReadPrintRequest, SkippedMembersNeedOnlyTheGrammar) {
  // What kiosks send in members nobody reads: a Latin-1 name, a cut emoji as JSON.stringify
  // writes it, numbers no double holds, bytes that are not UTF-8 in a nested member name.
  const std::string cases[] = {
      "{\"visitor\":\"M\xFCller\",\"image\":\"QUJD\"}",
      R"({"note":"\ud800","image":"QUJD"})",
      R"({"image":"QUJD","note":"\udc00\ud800x"})",
      R"({"x":1e400,"image":"QUJD"})",
      R"({"x":-1E-400,"image":"QUJD"})",
      "{\"x\":1" + std::string(400, '0') + ",\"image\":\"QUJD\"}",
      "{\"x\":{\"\xFF\":1},\"image\":\"QUJD\"}",
      "{\"x\":[\"\xC3\x28\",{\"\xED\xA0\x80\":[]}],\"image\":\"QUJD\"}",
      // Nesting far deeper than any stack would take as recursion.
      R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"image":"QUJD"})",
      R"({"x" : { "a" : [ 1 , 2.5 , true , false , null , "s" , { } , [ ] ] } , "image":"QUJD"})",
  };
  for (const auto& body : cases) {
    // Only 80 bytes go into the trace, since one body is 400000 brackets long.
    SCOPED_TRACE(body.substr(0, 80));
    const auto result = read_print_request(body);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, request("QUJD"));
  }
}

TEST(ReadPrintRequest, RejectsEverythingElse) {
  // Cases show that repeating a read member is refused even with the same value, that copies must
  // be a plain integer without sign, fraction or exponent, that 4294967296 is one past the uint32
  // range, and that any byte after the value, a byte-order mark or an array of the wrong length
  // fails.
  const std::string cases[] = {
      "",
      "   ",
      R"({"img":"QUJD"})",
      R"({"image":5})",
      R"({"image":null})",
      R"({"image":["QUJD"]})",
      R"({"image":"QUJD","format":1})",
      R"({"image":"QUJD","format":{}})",
      R"({"image":"QUJD","copies":-1})",
      R"({"image":"QUJD","copies":-0})",
      R"({"image":"QUJD","copies":1.0})",
      R"({"image":"QUJD","copies":1e2})",
      R"({"image":"QUJD","copies":4294967296})",
      R"({"image":"QUJD","copies":"2"})",
      R"({"image":"QUJD","copies":true})",
      R"({"image":"QUJD","image":"QUJD"})",
      R"({"image":"QUJD","format":null,"format":"png"})",
      R"({"image":"QUJD","copies":1,"copies":1})",
      R"({"image":"QUJD",})",
      R"({"image":"QUJD"} x)",
      R"({"image":"QUJD"}{})",
      // A NUL byte is not the end of the text: it is a byte after the value.
      std::string("{\"image\":\"QUJD\"}\0", 17),
      std::string("{\"image\":\"QUJD\"} \0{}", 20),
      "\xEF\xBB\xBF{\"image\":\"QUJD\"}",
      "{\"image\":\"a\x01"
      "b\"}",
      "{\"image\":\"\xFF\"}",
      "{\"\xC3\x28\":1,\"image\":\"QUJD\"}",
      R"({"image":"\ud800"})",
      R"(["QUJD"])",
      R"(["QUJD",null])",
      R"(["QUJD",null,null,null])",
      R"([1,null,null])",
      R"("QUJD")",
      "42",
      "true",
      "null",
      "{\"image\":\"QUJD\"",
      "{\"image\":'QUJD'}",
      "{\"image\":\"QUJD\"} // note",
      // Skipped values must still be well-formed.
      R"({"x":01,"image":"QUJD"})",
      R"({"x":1.,"image":"QUJD"})",
      R"({"x":.5,"image":"QUJD"})",
      R"({"x":-,"image":"QUJD"})",
      R"({"x":+1,"image":"QUJD"})",
      R"({"x":1e,"image":"QUJD"})",
      R"({"x":"\q","image":"QUJD"})",
      R"({"x":"\u12G4","image":"QUJD"})",
      R"({"x":"\u12","image":"QUJD"})",
      R"({"x":[1,],"image":"QUJD"})",
      R"({"x":[,1],"image":"QUJD"})",
      R"({"x":{"a"},"image":"QUJD"})",
      R"({"x":{"a":1,},"image":"QUJD"})",
      R"({"x":{1:1},"image":"QUJD"})",
      R"({"x":tru,"image":"QUJD"})",
      R"({"x":nul,"image":"QUJD"})",
      R"({"x":[}],"image":"QUJD"})",
      R"({"x":{]},"image":"QUJD"})",
      R"({"x":NaN,"image":"QUJD"})",
      R"({"x":,"image":"QUJD"})",
      R"({"x":[1 2],"image":"QUJD"})",
      R"({"x":"a)"
      "\x01"
      R"(b","image":"QUJD"})",
      R"({"x":[[[],"image":"QUJD"})",
      R"({"image":"QUJD","x":[)",
      R"({"image":"QUJD","x":"abc)",
      // Read members: UTF-8, paired surrogates, "copies" within its range.
      "{\"image\":\"QU\xFCJD\"}",
      "{\"image\":\"QUJD\",\"format\":\"p\xFFng\"}",
      "{\"\xFCx\":1,\"image\":\"QUJD\"}",
      R"({"image":"QUJD\udc00"})",
      R"({"image":"QUJD\ud800\u0041"})",
      R"({"image":"QUJD\ud800"})",
      R"({"image":"QUJD","format":"\ud83d"})",
      R"({"\ud800":1,"image":"QUJD"})",
      R"(["QUJD","\udfff",null])",
      "[\"QU\xC0JD\",null,null]",
      R"({"image":"QUJD","copies":1e400})",
      R"({"image":"QUJD","copies":1)" + std::string(400, '0') + "}",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    // Only failure is checked here; the error texts are not.
    EXPECT_FALSE(read_print_request(body).has_value());
  }
}

// A JSON failure falls to the form reading, and a form without "img" gives the missing-parameter
// error, so every failed JSON case reports that error.
TEST(ParsePrintRequest, RoadsAndTheirOutcomes) {
  struct Case {
    std::string body;
    std::optional<PrintRequest> expected;  // nullopt: the error below
    std::string error;
  };
  const std::string missing = "Missing 'img' parameter";
  const std::string bad_url = "Invalid data URL format";
  // Cases show that the last img wins, that '+' stays a plus, that an img whose decoded bytes are
  // not UTF-8 is dropped so an earlier one stays, and that names are case-sensitive. Data URLs map
  // png to "png", jpeg or jpg to "jpg" and application/pdf to "pdf", give no format for gif or
  // upper-case types, take everything after the first comma, need a lower-case "data:" prefix and
  // fail without a comma.
  const Case cases[] = {
      // JSON road.
      {R"({"image":"QUJD","format":"png"})", request("QUJD", "png"), ""},
      {R"({"image":"QUJD","format":"png","copies":3,"extra":true})", request("QUJD", "png", 3), ""},
      // JSON that fails falls to the form road, which finds no "img".
      {R"({"img":"QUJD"})", std::nullopt, missing},
      {R"({"image":"QUJD","copies":-1})", std::nullopt, missing},
      {R"({"image":"QUJD","copies":2.5})", std::nullopt, missing},
      {R"({"image":"QUJD","copies":1e1})", std::nullopt, missing},
      {R"({"image":"QUJD","image":"QUJD"})", std::nullopt, missing},
      {R"({"image":"QUJD",})", std::nullopt, missing},
      {R"({"image":"QUJD"}x)", std::nullopt, missing},
      {std::string("{\"image\":\"QUJD\"}\0", 17), std::nullopt, missing},
      {"\xEF\xBB\xBF{\"image\":\"QUJD\"}", std::nullopt, missing},
      {R"(["QUJD"])", std::nullopt, missing},
      {"", std::nullopt, missing},
      {" \r\n\t", std::nullopt, missing},
      // A broken JSON text whose bytes still read as a form.
      {R"({"a":1}&img=QUJD)", request("QUJD"), ""},
      // Form road.
      {"img=QUJD&format=gif&copies=2", request("QUJD", "gif", 2), ""},
      {"img=QUJD&img=REVG", request("REVG"), ""},
      {"img=ab+c%2B%3D", request("ab+c+="), ""},
      {"img=QQ==&format=", request("QQ==", ""), ""},
      {"&&img=QUJD&noequals&=x&copies=", request("QUJD"), ""},
      {"img=%FF", std::nullopt, missing},
      {"img=QUJD&img=%FF", request("QUJD"), ""},
      {"%FF=1&img=QUJD", request("QUJD"), ""},
      {"Img=QUJD", std::nullopt, missing},
      // Data URLs: the header's media type sets the format; the form's own format is ignored.
      {"img=data:image/png;base64,AAAA", request("AAAA", "png"), ""},
      {"img=data:image/png;base64,AAAA&format=gif", request("AAAA", "png"), ""},
      {"img=data:image/jpeg;base64,AAAA", request("AAAA", "jpg"), ""},
      {"img=data:image/jpg,AAAA", request("AAAA", "jpg"), ""},
      {"img=data:application/pdf;base64,JVBE", request("JVBE", "pdf"), ""},
      {"img=data:image/gif;base64,AAAA", request("AAAA"), ""},
      {"img=data:IMAGE/PNG;base64,AAAA", request("AAAA"), ""},
      {"img=data:x;image/png,AAAA", request("AAAA", "png"), ""},
      {"img=data:image/png;base64,AA,AA", request("AA,AA", "png"), ""},
      {"img=data%3Aimage%2Fpng%3Bbase64%2CAAAA", request("AAAA", "png"), ""},
      {"img=data:,", request(""), ""},
      {"img=DATA:image/png;base64,AAAA", request("DATA:image/png;base64,AAAA"), ""},
      {"img=data:image/png;base64", std::nullopt, bad_url},
      {"img=data:image/png;base64,AAAA&copies=+5", request("AAAA", "png", 5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = parse_print_request(c.body);
    // An unset expected value means the case must fail with the error text beside it.
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Passing the body as an rvalue must give the same requests as reading it in place, on both the
// JSON and the form reading.
TEST(ParsePrintRequest, TakesTheImageOverFromTheBodyItHolds) {
  struct Case {
    std::string body;
    PrintRequest expected;
  };
  const Case cases[] = {
      {R"({"copies":2,"image":"QUJD","format":"png"} )", request("QUJD", "png", 2)},
      {R"({"image":"QU\/JD"})", request("QU/JD")},
      {R"(["QUJD",null,null])", request("QUJD")},
      {"img=QUJD&format=gif", request("QUJD", "gif")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    // Moving the body lets parse_print_request take its buffer over.
    const auto result = parse_print_request(std::move(body));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

// An incomplete sequence or a lone lead byte becomes one U+FFFD, written as EF BF BD; the key
// holding FF FE is only an unread name.
TEST(ParsePrintRequest, BodyThatIsNotUtf8ReadsWithReplacementCharacters) {
  // The stray bytes are replaced in the body text; the pair holding them still reads.
  const auto result = parse_print_request(
      "junk\xFF\xFE=1&img=QU\xE2\x82"
      "JD&format=p\xC0ng");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->image, "QU\xEF\xBF\xBDJD");
  EXPECT_EQ(result->format, "p\xEF\xBF\xBDng");
}

// Counts what the reading charges beside the body, and has room for `room` bytes of it.
class CountingMemory final : public RequestMemory {
 public:
  explicit CountingMemory(std::size_t room = SIZE_MAX) : room_(room) {}
  bool try_take(std::size_t bytes) override {
    // Comparing against room_ minus taken avoids overflow with the default SIZE_MAX room, and
    // taken never exceeds room_, so the subtraction cannot wrap.
    if (bytes > room_ - taken) return false;
    taken += bytes;
    return true;
  }
  std::size_t taken = 0;

 private:
  std::size_t room_;
};

// 0xFF never appears in UTF-8, so each such byte grows to a three-byte U+FFFD.
std::string stray_bytes(std::size_t n) { return std::string(n, '\xFF'); }

TEST(ParsePrintRequest, FormImageIsReadOverTheBodyItHolds) {
  // Percent-decoded where it stands, stray bytes grown to U+FFFD there, and taken over with the
  // body's memory: the image is not copied, whatever its size.
  const std::string image(1 << 20, 'A');
  struct Case {
    std::string body;
    std::string image;
    std::optional<std::string> format;
  };
  // Cases show lower-case hex such as %4a decoding, a bad byte in an unread pair or in the data
  // URL header doing no harm, and three stray bytes between %41 and %42 growing to nine bytes in
  // place.
  const Case cases[] = {
      {"img=" + image, image, std::nullopt},
      {"copies=2&img=QU%4aD%2B%2F%3D%3d&x=%FF", "QUJD+/==", std::nullopt},
      {"img=data:image/png;base64," + image, image, "png"},
      {"img=data%3Aimage%2Fpng%3Bbase64%2C" + image, image, "png"},
      {"img=data:image/png\xFF;base64,QUJD", "QUJD", "png"},
      {"x\xFF=1&img=Q\xE2\x82&copies=1", "Q\xEF\xBF\xBD", std::nullopt},
      {"img=%41" + stray_bytes(3) + "%42",
       "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "B",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    std::string body = c.body;
    body.reserve(64);  // a body's buffer is never one of the string's own few bytes
    // Taken before the move; equal addresses afterwards show the image kept the body's storage.
    const char* memory_of_body = body.data();
    const auto result = parse_print_request(std::move(body));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->image, c.image);
    EXPECT_EQ(result->format, c.format);
    EXPECT_EQ(result->image.data(), memory_of_body);
  }
}

// Worked charges: 100 stray bytes grow to a 300-byte image, all charged; "png" costs its 3 bytes;
// "p\xFFng" grows to 6 bytes while the image costs nothing.
TEST(ParsePrintRequest, FormTextsThatGrowAreChargedFirst) {
  // Each stray byte becomes three in the body text: more than the body's buffer holds is taken
  // from the memory first, as is the form's "format", a text of its own.
  struct Case {
    std::string body;
    std::size_t charged;
  };
  const Case cases[] = {
      {"img=" + stray_bytes(100), 300},
      {"img=QUJD&format=png", 3},
      {"format=p\xFFng&img=QUJD", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    // The view overload reads without any memory and gives the result to compare against.
    const auto expected = parse_print_request(std::string_view(c.body));
    ASSERT_TRUE(expected.has_value());
    std::string body = c.body;
    // Asks for no spare capacity, so grown text cannot fit in the body's own buffer.
    body.shrink_to_fit();
    CountingMemory memory;
    const auto result = parse_print_request(std::string(body), &memory);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *expected);
    EXPECT_EQ(memory.taken, c.charged);

    // Room one byte short of the charge, for example 299 for the 300-byte image, must refuse the
    // request.
    CountingMemory full(c.charged - 1);
    const auto refused = parse_print_request(std::move(body), &full);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), NO_MEMORY_ERROR);
  }
}

TEST(ParsePrintRequest, StrayBytesOfAnImageTooLongForAJobAreNotWrittenOut) {
  // The job refuses any image text over MAX_BASE64_SIZE for its length alone: such a text is cut
  // after one byte more, in the body's own buffer when it has room for that.
  struct Case {
    std::size_t stray;
    std::size_t reserve;  // the body's buffer
    std::size_t image_size;
    std::size_t charged;
  };
  // The length a too-long image text is cut to, one byte over what a job accepts.
  constexpr std::size_t kCut = MAX_BASE64_SIZE + 1;
  // First, MAX_BASE64_SIZE/3 stray bytes grow to at most MAX_BASE64_SIZE and fit the reserved
  // buffer, so nothing is charged. Second, two more stray bytes grow past the limit, so the text
  // is cut to kCut and, with no spare room, charged in full. Third, the body is already longer
  // than kCut, so the cut text fits in place.
  const Case cases[] = {
      {MAX_BASE64_SIZE / 3, MAX_BASE64_SIZE, MAX_BASE64_SIZE / 3 * 3, 0},  // room for all of it
      {MAX_BASE64_SIZE / 3 + 2, 0, kCut, kCut},
      {MAX_BASE64_SIZE + 1, 0, kCut, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stray);
    std::string body = "img=" + stray_bytes(c.stray);
    body.reserve(c.reserve);
    const char* memory_of_body = body.data();
    CountingMemory memory;
    const auto result = parse_print_request(std::move(body), &memory);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(memory.taken, c.charged);
    // The image is in the body's buffer only when nothing was charged.
    if (c.charged == 0) {
      EXPECT_EQ(result->image.data(), memory_of_body);
    }
    EXPECT_EQ(result->image.size(), c.image_size);
    // The cut keeps the text's start: the first stray bytes are there as replacement characters.
    EXPECT_EQ(result->image.substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
  }
}

// Cases show that a malformed escape stays as written ("%%41" gives "%A"), '+' stays, the value
// runs to the end after the first '=', keys are decoded too, %00 gives a NUL byte, and a value
// that decodes to bytes that are not UTF-8 drops the pair.
TEST(ParseFormData, PercentDecoding) {
  struct Case {
    std::string body;
    std::string key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a=%41%4a%4B", "a", "AJK"},
      {"a=%%41", "a", "%A"},
      {"a=%4G", "a", "%4G"},
      {"a=100%", "a", "100%"},
      {"a=%4", "a", "%4"},
      {"a=x+y", "a", "x+y"},
      {"a=b=c==", "a", "b=c=="},
      {"a=%C3%A9", "a", "\xC3\xA9"},
      {"a=%C3", "a", std::nullopt},
      {"a=%ED%A0%80", "a", std::nullopt},  // an encoded surrogate is not UTF-8
      {"%61=1", "a", "1"},
      {"=empty", "", "empty"},
      {"k=", "k", ""},
      {"a=%00", "a", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto form = parse_form_data(c.body);
    const auto it = form.find(c.key);
    if (c.value) {
      ASSERT_NE(it, form.end());
      EXPECT_EQ(it->second, *c.value);
    } else {
      EXPECT_EQ(it, form.end());
    }
  }
}

// One optional '+' and then only digits, leading zeros allowed even past ten digits; the value
// must fit uint32, so 4294967296 fails.
TEST(ParseCopies, OnlyPlainUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"00000000000000000001", 1},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"-1", {}},
      {" 5", {}},
      {"5 ", {}},
      {"5x", {}},
      {"4294967296", {}},
      {"99999999999999999999", {}},
      {"++5", {}},
      {"0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_copies(c.text), c.expected);
  }
}

// Members come in the order success, message, job_id, and an unset job_id is written as null.
TEST(WritePrintResponse, MembersAndEscapes) {
  EXPECT_EQ(
      write_print_response_json({true, "Print job sent to QL with settings: None", "1733212345678"})
          .value(),
      R"({"success":true,"message":"Print job sent to QL with settings: None",)"
      R"("job_id":"1733212345678"})");
  EXPECT_EQ(write_print_response_json({false, "Print failed: x", std::nullopt}).value(),
            R"({"success":false,"message":"Print failed: x","job_id":null})");
  EXPECT_EQ(write_print_response_json(
                {false, std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f\0 \xC3\xA9", 15), std::nullopt})
                .value(),
            "{\"success\":false,\"message\":\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f"
            "\\u0000 \xC3\xA9\",\"job_id\":null}");
  // A message that is not UTF-8 gives no JSON at all.
  EXPECT_FALSE(write_print_response_json({true, "bad \xFF", std::nullopt}).has_value());
}

}  // namespace
