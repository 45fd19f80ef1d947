#include "server/print_request.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "server/print_job.h"

namespace vlm_print_server::server {
namespace {

// One JSON text (RFC 8259, strictly), read in one pass with only what the request needs kept.
// The members that are read ("image", "format", "copies", and every member name of the top
// object) follow every rule, UTF-8 included; the values of other members need only the grammar,
// so that a visitor's name in Latin-1, a lone surrogate escape or a number beyond a double in a
// member nobody reads does not refuse the job. Containers nest without recursion, so a deep
// value cannot exhaust the stack.
class RequestScanner {
 public:
  explicit RequestScanner(std::string_view in) : in_(in) {}

  PrintRequest request;
  std::string error;
  // Where the image text stands in the input when it holds no escape (it is then the same bytes).
  std::size_t image_begin = 0;
  std::size_t image_end = 0;
  bool image_is_verbatim = false;

  bool read() {
    skip_blanks();
    if (pos_ >= in_.size()) return fail("no value");
    const char c = in_[pos_];
    if (c == '{') {
      if (!read_top_object()) return false;
    } else if (c == '[') {
      if (!read_top_array()) return false;
    } else {
      return fail("the value is not an object or an array");
    }
    skip_blanks();
    return pos_ == in_.size() || fail("text after the value");
  }

 private:
  enum class Slot { Skip, Image, Format, Copies };

  // A string as read: the bytes between its quotes when it holds no escape, else `decoded`.
  struct Text {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool escaped = false;
    std::string decoded;
  };

  bool fail(std::string_view why) {
    if (error.empty()) error = fmt::format("{} at byte {}", why, pos_);
    return false;
  }

  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  void skip_blanks() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool expect(char c) {
    if (!at(c)) return fail(fmt::format("expected '{}'", c));
    ++pos_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u" at pos_; pos_ moves past them.
  bool hex4(std::uint32_t& unit) {
    if (in_.size() - pos_ < 4) return fail("short \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(in_[pos_ + i]);
      if (h < 0) return fail("bad \\u escape");
      unit = unit * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // How many of the eight bytes at p may be passed over at once: none of them ends the string,
  // starts an escape or is a control character, nor (when `ascii`) has its high bit set.
  static bool plain_block(const char* p, bool ascii) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
    std::uint64_t hit = below_space | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'));
    if (ascii) hit |= v & kHigh;
    return hit == 0;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The string at pos_ (its opening quote). With `text` it is read: UTF-8 and paired surrogates
  // are required and the escapes decoded. Without, only the grammar counts.
  bool scan_string(Text* text) {
    const bool strict = text != nullptr;
    ++pos_;
    const std::size_t begin = pos_;
    std::string* out = nullptr;  // set at the first escape of a string that is read
    std::size_t copied = begin;  // input before this is in *out already
    for (;;) {
      while (in_.size() - pos_ >= 8 && plain_block(in_.data() + pos_, strict)) pos_ += 8;
      if (pos_ >= in_.size()) return fail("unterminated string");
      const auto byte = static_cast<unsigned char>(in_[pos_]);
      if (byte == '"') break;
      if (byte < 0x20) return fail("control character in a string");
      if (byte >= 0x80) {
        if (strict) {
          const platform::Utf8Step step = platform::read_utf8(in_, pos_);
          if (!step.valid) return fail("not UTF-8");
          pos_ += step.length;
        } else {
          ++pos_;
        }
        continue;
      }
      if (byte != '\\') {
        ++pos_;
        continue;
      }
      // An escape.
      if (strict && out == nullptr) {
        out = &text->decoded;
        out->reserve(in_.size() - begin < 256 ? in_.size() - begin : 256);
      }
      if (out) out->append(in_.substr(copied, pos_ - copied));
      ++pos_;
      if (pos_ >= in_.size()) return fail("unterminated string");
      const char e = in_[pos_++];
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return fail("bad escape");
      }
      if (e != 'u') {
        if (out) *out += simple;
      } else {
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
        if (strict) {
          std::uint32_t cp = unit;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (in_.substr(pos_, 2) != "\\u") return fail("lone high surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(*out, cp);
        }
      }
      copied = pos_;
    }
    if (out) out->append(in_.substr(copied, pos_ - copied));
    if (text) {
      text->begin = begin;
      text->end = pos_;
      text->escaped = out != nullptr;
    }
    ++pos_;  // the closing quote
    return true;
  }

  std::string_view view(const Text& text) const {
    return text.escaped ? std::string_view(text.decoded)
                        : in_.substr(text.begin, text.end - text.begin);
  }

  // A number by the grammar; `plain` tells whether it is digits alone (no sign, fraction or
  // exponent), which is what "copies" takes.
  bool scan_number(bool& plain) {
    const std::size_t start = pos_;
    const auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return fail("bad number");
    }
    plain = in_[start] != '-';
    if (at('.')) {
      plain = false;
      ++pos_;
      if (!digit()) return fail("bad fraction");
      while (digit()) ++pos_;
    }
    if (at('e') || at('E')) {
      plain = false;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digit()) return fail("bad exponent");
      while (digit()) ++pos_;
    }
    return true;
  }

  bool scan_literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return fail("bad literal");
    pos_ += word.size();
    return true;
  }

  // Any value by the grammar alone. The open containers are kept as a stack of kinds.
  bool skip_value() {
    std::vector<char> open;  // '{' or '['
    for (;;) {
      skip_blanks();
      if (pos_ >= in_.size()) return fail("no value");
      const char c = in_[pos_];
      bool container_opened = false;
      if (c == '{' || c == '[') {
        open.push_back(c);
        ++pos_;
        skip_blanks();
        if (at(c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else {
          container_opened = true;
        }
      } else if (c == '"') {
        if (!scan_string(nullptr)) return false;
      } else if (c == 't') {
        if (!scan_literal("true")) return false;
      } else if (c == 'f') {
        if (!scan_literal("false")) return false;
      } else if (c == 'n') {
        if (!scan_literal("null")) return false;
      } else {
        bool plain = false;
        if (!scan_number(plain)) return false;
      }
      if (container_opened && open.back() == '{') {
        if (!at('"')) return fail("expected a member name");
        if (!scan_string(nullptr)) return false;
        skip_blanks();
        if (!expect(':')) return false;
        continue;
      }
      if (container_opened) continue;  // the array's first element
      // A value is complete: close what it completes, then go on to the next one.
      for (;;) {
        if (open.empty()) return true;
        skip_blanks();
        const char close = open.back() == '{' ? '}' : ']';
        if (at(close)) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (!expect(',')) return false;
        if (open.back() == '{') {
          skip_blanks();
          if (!at('"')) return fail("expected a member name");
          if (!scan_string(nullptr)) return false;
          skip_blanks();
          if (!expect(':')) return false;
        }
        break;
      }
    }
  }

  // The value of a member or element that names a field of the request.
  bool read_field(Slot slot) {
    skip_blanks();
    if (slot == Slot::Skip) return skip_value();
    if (pos_ >= in_.size()) return fail("no value");
    const char c = in_[pos_];
    if (c == 'n' && slot != Slot::Image) return scan_literal("null");
    if (slot == Slot::Copies) {
      const std::size_t start = pos_;
      bool plain = false;
      if (c != '-' && (c < '0' || c > '9')) return fail("\"copies\" must be an integer");
      if (!scan_number(plain)) return false;
      if (!plain) return fail("\"copies\" must be an unsigned integer");
      std::uint64_t value = 0;
      for (std::size_t i = start; i < pos_; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(in_[i] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
          return fail("\"copies\" is out of range");
        }
      }
      request.copies = static_cast<std::uint32_t>(value);
      return true;
    }
    if (c != '"') return fail("wrong type");
    Text text;
    if (!scan_string(&text)) return false;
    if (slot == Slot::Image) {
      image_begin = text.begin;
      image_end = text.end;
      image_is_verbatim = !text.escaped;
      // The caller takes a verbatim image from the input itself.
      if (text.escaped) request.image = std::move(text.decoded);
    } else {
      request.format = std::string(view(text));
    }
    return true;
  }

  bool claim(bool& seen, Slot& slot, Slot wanted) {
    if (seen) return fail("duplicate member");
    seen = true;
    slot = wanted;
    return true;
  }

  bool read_top_object() {
    ++pos_;
    bool seen_image = false, seen_format = false, seen_copies = false;
    skip_blanks();
    if (!at('}')) {
      for (;;) {
        skip_blanks();
        if (!at('"')) return fail("expected a member name");
        Text name;
        if (!scan_string(&name)) return false;
        const std::string_view key = view(name);
        Slot slot = Slot::Skip;
        if (key == "image" && !claim(seen_image, slot, Slot::Image)) return false;
        if (key == "format" && !claim(seen_format, slot, Slot::Format)) return false;
        if (key == "copies" && !claim(seen_copies, slot, Slot::Copies)) return false;
        skip_blanks();
        if (!expect(':')) return false;
        if (!read_field(slot)) return false;
        skip_blanks();
        if (at(',')) {
          ++pos_;
          continue;
        }
        break;
      }
    }
    if (!expect('}')) return false;
    return seen_image || fail("missing \"image\"");
  }

  bool read_top_array() {
    ++pos_;
    constexpr Slot kOrder[] = {Slot::Image, Slot::Format, Slot::Copies};
    for (std::size_t i = 0; i < 3; ++i) {
      if (i > 0) {
        skip_blanks();
        if (!expect(',')) return false;
      }
      if (!read_field(kOrder[i])) return false;
    }
    skip_blanks();
    return expect(']');
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// Reads the JSON road; a verbatim image is copied from the bytes, or taken over from `owner`
// (which holds the same bytes) without a copy.
std::expected<PrintRequest, std::string> read_json_request(std::string_view bytes,
                                                           std::string* owner) {
  RequestScanner scanner(bytes);
  if (!scanner.read()) return std::unexpected(std::move(scanner.error));
  PrintRequest request = std::move(scanner.request);
  if (scanner.image_is_verbatim) {
    const std::size_t begin = scanner.image_begin;
    const std::size_t length = scanner.image_end - begin;
    if (owner) {
      request.image = std::move(*owner);
      request.image.resize(begin + length);
      request.image.erase(0, begin);
    } else {
      request.image.assign(bytes.substr(begin, length));
    }
  }
  return request;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; every other "%" and every other character stays as it is. Decodes
// in[0, n) to out, which may be in itself (the text never grows); gives the decoded length.
std::size_t percent_decode_to(const char* in, std::size_t n, char* out) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i] == '%' && i + 2 < n) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out[o++] = static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out[o++] = in[i];
  }
  return o;
}

std::string percent_decode(std::string_view text) {
  std::string out(text);
  out.resize(percent_decode_to(out.data(), out.size(), out.data()));
  return out;
}

// The formats that a data URL's header names, tested in this order.
std::optional<std::string> data_url_format(std::string_view header) {
  struct MediaType {
    std::string_view marker;
    std::string_view format;
  };
  constexpr MediaType kTypes[] = {{"image/png", "png"},
                                  {"image/jpeg", "jpg"},
                                  {"image/jpg", "jpg"},
                                  {"application/pdf", "pdf"}};
  for (const auto& type : kTypes) {
    if (header.find(type.marker) != std::string_view::npos) return std::string(type.format);
  }
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The form road reads the body over itself, so that a large image is neither copied nor held
// twice. Each text is percent-decoded where it stands; a stretch of bytes that is not UTF-8, which
// the body text holds as U+FFFD, is held as the one byte 0xFF, which no kept text holds otherwise
// (a text whose decoded bytes are not UTF-8 is left out). '&' and '=' are ASCII and so never part
// of such a stretch: the body splits into the same pairs as its text.
constexpr char kIllFormed = '\xFF';
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A text of the form where it now stands in the body, and how many of its bytes stand for U+FFFD.
struct FormText {
  std::size_t begin = 0;
  std::size_t size = 0;
  std::size_t ill_formed = 0;

  std::size_t text_size() const { return size + 2 * ill_formed; }  // in the body text
};

// Decodes body[begin, end) over itself; nullopt when the decoded bytes are not UTF-8 (the pair is
// then left out).
std::optional<FormText> read_form_text(std::string& body, std::size_t begin, std::size_t end,
                                       bool body_is_utf8) {
  char* data = body.data();
  const std::string_view raw(data, end);
  const bool encoded = raw.substr(begin).find('%') != std::string_view::npos;
  if (body_is_utf8 || platform::is_valid_utf8(raw.substr(begin))) {
    const std::size_t n = percent_decode_to(data + begin, end - begin, data + begin);
    if (encoded && !platform::is_valid_utf8({data + begin, n})) return std::nullopt;
    return FormText{begin, n, 0};
  }
  // Runs of well-formed text, each decoded on its own (a "%" before a stray byte has no two hex
  // digits after it in the body text either), and one 0xFF for each stray stretch.
  std::size_t out = begin;
  std::size_t pos = begin;
  std::size_t ill_formed = 0;
  while (pos < end) {
    std::size_t run = pos;
    platform::Utf8Step step;
    while (run < end && (step = platform::read_utf8(raw, run)).valid) run += step.length;
    const std::size_t n = percent_decode_to(data + pos, run - pos, data + out);
    if (encoded && !platform::is_valid_utf8({data + out, n})) return std::nullopt;
    out += n;
    pos = run;
    if (pos < end) {
      data[out++] = kIllFormed;
      ++ill_formed;
      pos += step.length;
    }
  }
  return FormText{begin, out - begin, ill_formed};
}

// Writes `text` (0xFF standing for U+FFFD) to out, cut after `limit` bytes; gives the length.
std::size_t write_body_text(std::string_view text, char* out, std::size_t limit) {
  std::size_t o = 0;
  for (const char c : text) {
    if (o >= limit) break;
    if (c == kIllFormed) {
      const std::size_t n = std::min(kReplacement.size(), limit - o);
      std::memcpy(out + o, kReplacement.data(), n);
      o += n;
    } else {
      out[o++] = c;
    }
  }
  return o;
}

// The text as the body text holds it, in a string of its own: charged first.
std::expected<std::string, std::string> copy_body_text(std::string_view text,
                                                       std::size_t ill_formed,
                                                       RequestMemory* memory) {
  const std::size_t size = text.size() + 2 * ill_formed;
  if (memory && !memory->try_take(size)) return std::unexpected(std::string(NO_MEMORY_ERROR));
  std::string out;
  out.resize_and_overwrite(size,
                           [&](char* buf, std::size_t n) { return write_body_text(text, buf, n); });
  return out;
}

// The image as the body text holds it, over the body's own memory. A job refuses any image text
// longer than MAX_BASE64_SIZE whatever it holds, so a longer one is cut after one byte more: a
// body of stray bytes, each three in the text, is never written out whole.
std::expected<std::string, std::string> take_image(std::string& body, FormText image,
                                                   RequestMemory* memory) {
  body.resize(image.begin + image.size);
  body.erase(0, image.begin);
  if (image.ill_formed == 0) return std::move(body);
  const std::size_t target = std::min(image.text_size(), MAX_BASE64_SIZE + 1);
  // The bytes of the body that make up the target, and what they become.
  std::size_t used = 0;
  std::size_t written = 0;
  while (written < target) written += body[used++] == kIllFormed ? kReplacement.size() : 1;
  if (written > body.capacity()) {
    if (memory && !memory->try_take(written)) return std::unexpected(std::string(NO_MEMORY_ERROR));
    std::string out;
    out.resize_and_overwrite(written, [&](char* buf, std::size_t n) {
      return write_body_text(std::string_view(body).substr(0, used), buf, n);
    });
    std::string().swap(body);
    out.resize(target);
    return out;
  }
  // In place from the end: each byte moves right by twice the stray bytes before it, so the
  // writing never overtakes the reading.
  body.resize(std::max(body.size(), written));
  std::size_t w = written;
  for (std::size_t r = used; r-- > 0;) {
    if (body[r] == kIllFormed) {
      w -= kReplacement.size();
      std::memcpy(body.data() + w, kReplacement.data(), kReplacement.size());
    } else {
      body[--w] = body[r];
    }
  }
  body.resize(target);
  return std::move(body);
}

// The form road over the body, which it takes over (its content is left unspecified).
std::expected<PrintRequest, std::string> read_form_request(std::string& body,
                                                           RequestMemory* memory) {
  const bool body_is_utf8 = platform::is_valid_utf8(body);
  std::optional<FormText> img, format, copies;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::size_t piece = start;
    start = end + 1;
    const std::size_t eq = std::string_view(body).substr(piece, end - piece).find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = read_form_text(body, piece, piece + eq, body_is_utf8);
    // A key with U+FFFD in it is none of the three that are read.
    if (!key || key->ill_formed > 0) continue;
    const std::string_view name(body.data() + key->begin, key->size);
    std::optional<FormText>* slot = name == "img"      ? &img
                                    : name == "format" ? &format
                                    : name == "copies" ? &copies
                                                       : nullptr;
    if (!slot) continue;
    if (auto value = read_form_text(body, piece + eq + 1, end, body_is_utf8)) *slot = value;
  }
  if (!img) return std::unexpected(std::string(MISSING_IMG_ERROR));
  const auto view = [&body](const FormText& t) {
    return std::string_view(body).substr(t.begin, t.size);
  };

  PrintRequest request;
  FormText image = *img;
  const std::string_view value = view(image);
  if (value.starts_with("data:")) {
    const std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) {
      return std::unexpected(std::string(INVALID_DATA_URL_ERROR));
    }
    // U+FFFD is no part of a media type's name: 0xFF in its place finds the same ones.
    request.format = data_url_format(value.substr(0, comma));
    const std::size_t ill_formed_header =
        image.ill_formed == 0 ? 0 : std::count(value.begin(), value.begin() + comma, kIllFormed);
    image = {image.begin + comma + 1, image.size - comma - 1, image.ill_formed - ill_formed_header};
  } else if (format) {
    auto text = copy_body_text(view(*format), format->ill_formed, memory);
    if (!text) return std::unexpected(std::move(text.error()));
    request.format = std::move(*text);
  }
  // U+FFFD is no digit: such a "copies" reads as none.
  if (copies && copies->ill_formed == 0) request.copies = parse_copies(view(*copies));
  auto taken = take_image(body, image, memory);
  if (!taken) return std::unexpected(std::move(taken.error()));
  request.image = std::move(*taken);
  return request;
}

std::expected<PrintRequest, std::string> parse_request(std::string_view body, std::string* owner,
                                                       RequestMemory* memory) {
  if (auto request = read_json_request(body, owner)) return request;
  if (owner) return read_form_request(*owner, memory);
  // Only shown the body (tests, the fuzz harnesses): the form is read over a copy of it.
  std::string copy(body);
  return read_form_request(copy, nullptr);
}

}  // namespace

std::expected<PrintRequest, std::string> read_print_request(std::string_view bytes) {
  return read_json_request(bytes, nullptr);
}

FormMap parse_form_data(std::string_view text) {
  FormMap form;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;

    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // The text is UTF-8 already: only decoded bytes can break it.
    const std::string_view raw_key = piece.substr(0, eq);
    const std::string_view raw_value = piece.substr(eq + 1);
    std::string key = percent_decode(raw_key);
    if (raw_key.find('%') != std::string_view::npos && !platform::is_valid_utf8(key)) continue;
    std::string value = percent_decode(raw_value);
    if (raw_value.find('%') != std::string_view::npos && !platform::is_valid_utf8(value)) continue;
    form.insert_or_assign(std::move(key), std::move(value));
  }
  return form;
}

std::optional<std::uint32_t> parse_copies(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<PrintRequest, std::string> parse_print_request(std::string_view body) {
  return parse_request(body, nullptr, nullptr);
}

std::expected<PrintRequest, std::string> parse_print_request(std::string&& body,
                                                             RequestMemory* memory) {
  return parse_request(body, &body, memory);
}

std::expected<PrintRequest, std::string> parse_print_request(const char* body) {
  return parse_request(body, nullptr, nullptr);
}

std::expected<std::string, std::string> write_print_response_json(const PrintResponse& response) {
  if (!platform::is_valid_utf8(response.message) ||
      (response.job_id && !platform::is_valid_utf8(*response.job_id))) {
    return std::unexpected(std::string("text is not valid UTF-8"));
  }
  std::string out;
  out.reserve(response.message.size() + 64);
  out += R"({"success":)";
  out += response.success ? "true" : "false";
  out += R"(,"message":)";
  append_json_string(out, response.message);
  out += R"(,"job_id":)";
  if (response.job_id) {
    append_json_string(out, *response.job_id);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace vlm_print_server::server
