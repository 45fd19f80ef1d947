/*
 * Lists the installed printers as JSON and reads such a list back. list_printers_json enumerates
 * through printers::enum_printers and collect_printers, maps each printer to a PrinterInfo whose
 * id and system_name are both the system name, and writes ordered objects. read_printer_info_list
 * drives nlohmann's SAX parser with a ListReader, fed by a CountingIterator that records how many
 * bytes have been read so that any error is placed by line and column. ListReader accepts one
 * top-level array whose records are objects with the four string fields (other keys skipped) or
 * arrays of exactly four strings, and stops at the first problem with its reason.
 */
#include "print/printer_list.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "log/logging.h"
#include "print/settings.h"

namespace vlm_print_server::print {
namespace {

constexpr std::string_view kTarget = "vlm_print_server::print";
// The order is both the set of keys an object needs and the position in an array record: element 0
// is id and element 3 is driver_name.
constexpr std::array<std::string_view, 4> kFields = {"id", "name", "system_name", "driver_name"};

using json = nlohmann::json;

// A char iterator that tells how far the JSON reader has read, so that errors found while
// reading carry their place in the text.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // consumed may be null, as for the end iterator; then nothing is recorded.
  CountingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // The counter holds the offset of the character now under the iterator.
    if (consumed_) *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, so the end iterator without a counter equals a counting one
  // that has reached it.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// "{message} at line {} column {}" for the place after `position` bytes of the text.
std::string with_position(std::string_view message, std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < position; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, position - line_start);
}

// Reads the list event by event; the first problem stops the reader with its reason.
class ListReader : public nlohmann::json_sax<json> {
 public:
  ListReader(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed) {}

  std::vector<PrinterInfo> records;
  std::string reason;  // empty while all is well

  // Non-string scalars never fit a record; scalar() skips them or names the type that was expected
  // there.
  bool null() override { return scalar(describe_json_value(json(nullptr))); }
  bool boolean(bool value) override { return scalar(describe_json_value(json(value))); }
  bool number_integer(number_integer_t value) override {
    return scalar(describe_json_value(json(value)), true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(describe_json_value(json(value)), true);
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(describe_json_value(json(value)), true);
  }
  bool binary(binary_t&) override { return scalar("sequence"); }

  bool string(string_t& value) override {
    // The string is inside a value that is passed over, or is the value of an unknown key.
    if (skip_ > 0 || skip_next_) return skipped_scalar();
    // After a known key the string is that field's value; field_ resets so the next key is looked
    // up again.
    if (state_ == State::Object && field_ >= 0) {
      texts_[static_cast<std::size_t>(field_)] = value;
      present_[static_cast<std::size_t>(field_)] = true;
      field_ = -1;
      return true;
    }
    if (state_ == State::Tuple) {
      // Only the first four strings are kept; later ones are counted so that end_array can report
      // the length.
      if (count_ < 4) texts_[count_] = value;
      ++count_;
      return true;
    }
    // A string at the top level or as a list element is a type error.
    return scalar(describe_json_value(json(value)));
  }

  bool start_object(std::size_t) override { return start("map", true); }
  bool start_array(std::size_t) override { return start("sequence", false); }

  bool key(string_t& key) override {
    if (skip_ > 0) return true;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key == kFields[i]) {
        // A known key seen twice fails at its second key, before its value is read.
        if (present_[i]) return fail(fmt::format("duplicate field `{}`", key));
        field_ = static_cast<int>(i);
        return true;
      }
    }
    skip_next_ = true;  // another key: its value is passed over, whatever it holds
    return true;
  }

  bool end_object() override {
    // Closing a container inside a skipped value only lowers the skip depth.
    if (skip_ > 0) return leave_skipped();
    // Missing fields are reported in kFields order, so with several missing the first of id, name,
    // system_name, driver_name is named.
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (!present_[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
    finish_record();
    return true;
  }

  bool end_array() override {
    if (skip_ > 0) return leave_skipped();
    if (state_ == State::Tuple) {
      // E.g. five strings give "invalid length 5, expected struct PrinterInfo with 4 elements".
      if (count_ != 4)
        return fail(
            fmt::format("invalid length {}, expected struct PrinterInfo with 4 elements", count_));
      present_ = {true, true, true, true};
      finish_record();
      return true;
    }
    // A closing bracket outside a record ends the list itself.
    state_ = State::Done;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // The reader's message without its own "[json.exception...] parse error at ...: " prefix.
    std::string_view message = error.what();
    // The parser's own position is passed on rather than the counter.
    if (auto at = message.find("parse error"); at != std::string_view::npos) {
      if (auto colon = message.find(": ", at); colon != std::string_view::npos)
        message.remove_prefix(colon + 2);
    }
    return fail_at(std::string(message), position);
  }

 private:
  enum class State { Start, List, Object, Tuple, Done };

  // The reader is always built with a counter, so consumed_ is never null here.
  bool fail(std::string message) { return fail_at(std::move(message), *consumed_); }

  bool fail_at(std::string message, std::size_t position) {
    reason = with_position(message, text_, position);
    return false;
  }

  // A number is only known to end when the reader has seen the character after it.
  bool fail_after_number(std::string message) {
    // When a number is reported the parser may already have read the character that ended it; if
    // the last character read cannot be part of a number, the position steps back over it so the
    // place points at the number.
    std::size_t position = *consumed_;
    if (position > 0 && position <= text_.size()) {
      const char last = text_[position - 1];
      const bool part_of_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' ||
                                  last == 'E' || last == '+' || last == '-';
      if (!part_of_number) --position;
    }
    return fail_at(std::move(message), position);
  }

  bool skipped_scalar() {
    // A skipped scalar clears skip_next_; at depth 0 in an array record it is one more element.
    skip_next_ = false;
    if (state_ == State::Tuple && skip_ == 0) ++count_;
    return true;
  }

  bool leave_skipped() {
    // Leaving the outermost skipped container counts it as one element when it was an extra
    // element of an array record.
    if (--skip_ == 0 && state_ == State::Tuple) ++count_;
    return true;
  }

  bool scalar(const std::string& description, bool number = false) {
    if (skip_ > 0 || skip_next_) return skipped_scalar();
    // With four elements already, extras of any type are only counted, so the error names the
    // length, not a type.
    if (state_ == State::Tuple && count_ >= 4) {
      ++count_;
      return true;
    }
    std::string expected;
    // The expected wording depends on where the value sits: top level, list element or field.
    switch (state_) {
      case State::Start:
        expected = "a sequence";
        break;
      case State::List:
        expected = "struct PrinterInfo";
        break;
      default:
        expected = "a string";
    }
    auto message = fmt::format("invalid type: {}, expected {}", description, expected);
    return number ? fail_after_number(std::move(message)) : fail(std::move(message));
  }

  bool start(std::string_view description, bool object) {
    // A container inside a skipped value, or as an unknown key's value, deepens the skip.
    if (skip_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_;
      return true;
    }
    if (state_ == State::Start) {
      // The top level must be an array.
      if (object) return fail(fmt::format("invalid type: {}, expected a sequence", description));
      state_ = State::List;
      return true;
    }
    if (state_ == State::List) {
      // Entering a record clears every per-record field left from the one before.
      state_ = object ? State::Object : State::Tuple;
      present_ = {};
      texts_ = {};
      field_ = -1;
      count_ = 0;
      return true;
    }
    // A container as a fifth or later element is skipped and counted when it closes.
    if (state_ == State::Tuple && count_ >= 4) {
      ++skip_;
      return true;
    }
    // A container where a field string belongs is a type error.
    return fail(fmt::format("invalid type: {}, expected a string", description));
  }

  void finish_record() {
    records.push_back(
        {std::move(texts_[0]), std::move(texts_[1]), std::move(texts_[2]), std::move(texts_[3])});
    // The record is complete; the next value is another list element.
    state_ = State::List;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  State state_ = State::Start;
  std::array<bool, 4> present_{};
  std::array<std::string, 4> texts_{};
  // -1 between keys and after a value has been stored.
  int field_ = -1;          // the field whose value comes next, in an object
  std::size_t count_ = 0;   // elements seen, in an array record
  // 0 outside passed-over values; each nested container adds one.
  std::size_t skip_ = 0;    // depth inside a value that is passed over
  bool skip_next_ = false;  // the next value is passed over
};

}  // namespace

PrinterInfo make_printer_info(const printers::InstalledPrinter& printer) {
  return {printer.system_name, printer.name, printer.system_name, printer.driver_name};
}

nlohmann::ordered_json write_printer_info_json(const PrinterInfo& info) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = info.id;
  object["name"] = info.name;
  object["system_name"] = info.system_name;
  object["driver_name"] = info.driver_name;
  return object;
}

std::string list_printers_json() {
  std::vector<printers::InstalledPrinter> installed;
  {
    const auto enumeration = printers::enum_printers();
    installed = printers::collect_printers(enumeration.entries());
  }  // the enumeration buffer is released here
  try {
    auto list = nlohmann::ordered_json::array();
    for (const auto& printer : installed)
      list.push_back(write_printer_info_json(make_printer_info(printer)));
    return list.dump();
  } catch (const std::exception& e) {
    VLM_ERROR(kTarget, "Failed to serialize printers: {}", e.what());
    return "[]";
  }
}

std::expected<std::vector<PrinterInfo>, std::string> read_printer_info_list(std::string_view text) {
  std::size_t consumed = 0;
  ListReader reader(text, &consumed);
  // Only the begin iterator carries the counter; the end one marks where the text stops.
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), nullptr);
  bool ok = false;
  try {
    ok = json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    // An exception thrown inside parsing is still placed at the byte count reached.
    return std::unexpected(with_position(e.what(), text, consumed));
  }
  // false means the reader stopped at a problem, and reason already holds it with its place.
  if (!ok) return std::unexpected(reader.reason);
  return std::move(reader.records);
}

}  // namespace vlm_print_server::print
