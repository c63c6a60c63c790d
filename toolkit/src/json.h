// JSON: the value model, the compact writer and the reader shared by every
// JSON document of the toolkit (segmentation documents, state lists, phone
// maps, model definitions and the phone lists of index entries).
//
// A `Value` holds any JSON value as read. Numbers keep their kind: integers
// without fraction or exponent are unsigned 64-bit when not negative and
// signed 64-bit when negative (and fitting); every other number is a 64-bit
// float. Objects are maps ordered by the keys' UTF-8 bytes, so a key occurs
// once; of two members with one key the later wins.
//
// The writer emits no whitespace at all; texts escape only the quotation
// mark, the backslash and control characters, and floats use the shortest
// digits that read back (see decimal.h). A non-finite float is written null.
//
// The reader deserialises straight into the caller's records: a record
// reader asks for an object (or array) and receives each member's key, then
// reads the value with the typed readers below. Every failure becomes one
// message in one place, followed by " at line L column C": L counts lines
// from 1, C is the byte column of the last character looked at (the
// offending character of a syntax error; the last character of the value,
// key or object just read for an error found after reading it; 0 when
// nothing was read). Arrays and objects may nest 127 deep, the outermost
// counted; one more fails with "recursion limit exceeded", so no text can
// exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/result.h"

namespace talvo::toolkit::json {

struct Value;
using Array = std::vector<Value>;
// Ordered by key bytes: std::string compares as unsigned char, and a prefix
// sorts before its extensions.
using Object = std::map<std::string, Value>;

struct Value {
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  Data data;

  Value() = default;
  explicit Value(std::nullptr_t) {}
  explicit Value(bool b) : data(b) {}
  explicit Value(std::uint64_t u) : data(u) {}
  explicit Value(std::int64_t i) : data(i) {}
  explicit Value(double d) : data(d) {}
  explicit Value(std::string s) : data(std::move(s)) {}
  explicit Value(const char* s) : data(std::string(s)) {}
  explicit Value(Array a) : data(std::move(a)) {}
  explicit Value(Object o) : data(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  bool is_number() const {
    return std::holds_alternative<std::uint64_t>(data) || std::holds_alternative<std::int64_t>(data) ||
           std::holds_alternative<double>(data);
  }
  // A number as a 64-bit float (integers converted to the nearest); nothing
  // for any other kind.
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }

  friend bool operator==(const Value&, const Value&) = default;
};

// The members of a record that the record does not name, kept as read.
using Extra = Object;

// A reading failure; `message` is the whole display text.
struct Error {
  std::string message;

  std::string display() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

// Whether `text` is strict UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF. Texts read from JSON are kept valid.
bool valid_utf8(std::string_view text);

// ---- Writing ---------------------------------------------------------------

void write_value(std::string& out, const Value& value);
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
void write_f64(std::string& out, double value);
void write_f32(std::string& out, float value);
// Each member as "," key ":" value, in key order: the tail of a record.
void write_extra(std::string& out, const Extra& extra);
// Unsigned integers as a JSON array.
void write_u64s(std::string& out, const std::vector<std::uint64_t>& values);
// A JSON array of values.
void write_values(std::string& out, const std::vector<Value>& values);

// The writer's buffer starts at this size, in bytes.
inline constexpr std::size_t initial_output_bytes = 128;

// The compact text of a value.
std::string to_text(const Value& value);

// ---- Reading ---------------------------------------------------------------

// The names that messages give the expected number types.
inline constexpr std::string_view expected_u64 = "u64";
inline constexpr std::string_view expected_i32 = "i32";
inline constexpr std::string_view expected_f64 = "f64";
inline constexpr std::string_view expected_f32 = "f32";

class Reader {
 public:
  // `positions` adds " at line L column C" to messages; readers of values
  // already in memory leave it off.
  explicit Reader(std::string_view text, bool positions = true);

  // Every reading operation returns false on failure and keeps the first
  // failure, which `error()` then gives. After a failure the reader must not
  // be used again.

  bool value(Value& out);
  bool u64(std::uint64_t& out);
  bool i32(std::int32_t& out);
  bool f64(double& out);
  bool f32(float& out);
  bool string(std::string& out);

  // For members where null means absence: consumes a null and answers
  // `null`, or consumes nothing and answers `value` (then read the value).
  enum class Next { null, value, failed };
  Next null_or_value();

  // An array; `each(reader)` reads one element. `expected` names the
  // array in "invalid type" messages ("a sequence").
  template <class Each>
  bool sequence(std::string_view expected, Each&& each);

  // An object; `member(key)` is called after each key and must read the
  // member's value (the ":" before it is read with it) or report the key;
  // `finish()` runs when the object closes and reports missing members.
  // `expected` names the record or map.
  template <class Member, class Finish>
  bool object(std::string_view expected, Member&& member, Finish&& finish);

  // A record that may also be given as an array of its values in field
  // order: `elements(sequence)` reads them, asking `element(sequence, more)`
  // before each whether one follows.
  struct Sequence {
    bool first = true;
  };
  template <class Member, class Finish, class Elements>
  bool object_or_array(std::string_view expected, Member&& member, Finish&& finish, Elements&& elements);
  bool element(Sequence& sequence, bool& more);

  // Failures found by record readers; they take the position of the last
  // character read when the enclosing record is closed.
  bool duplicate_field(std::string_view key);
  bool missing_field(std::string_view key);
  bool invalid_length(std::size_t length, std::string_view expected);

  // Only whitespace may follow the document.
  bool finish();

  Error error() const;

 private:
  struct Pending {
    std::string message;
    std::optional<std::size_t> index;  // characters consumed when the position was taken
  };

  int peek() const;
  int peek_whitespace();
  void eat() { ++pos_; }
  bool fail_at(std::string message);       // at the last consumed character
  bool fail_at_peek(std::string message);  // at the character looked at
  bool fail_custom(std::string message);   // positioned later
  void fix_position();
  bool ident(std::string_view rest);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool hex_escape(std::uint32_t& out);

  struct Number {
    std::variant<std::uint64_t, std::int64_t, double> value;
  };
  bool parse_number(bool negative, Number& out);
  bool typed_number(std::string_view expected, Number& out);
  std::string unexpected(const Number& number) const;
  bool invalid_type_here(std::string_view expected);
  bool invalid_type(std::string_view unexpected, std::string_view expected);

  bool enter();  // depth check, then consumes "[" or "{"
  bool leave_sequence(bool ok);
  bool leave_object(bool ok);
  bool end_sequence();
  bool end_object();
  bool next_key(bool& first, bool& more, std::string& key);
  bool colon();
  bool eof_value() { return fail_at_peek("EOF while parsing a value"); }
  // A member's ":" is read with its value, so that a duplicate key is
  // reported at the key.
  bool take_colon();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool positions_ = true;
  bool colon_pending_ = false;
  std::optional<Pending> error_;
};

// Reads one whole document: `read(reader, out)` reads the value, then only
// whitespace may follow.
template <class T, class Read>
Result<T, Error> read_document(std::string_view text, Read&& read, bool positions = true) {
  Reader reader(text, positions);
  T out{};
  if (!read(reader, out) || !reader.finish()) return fail(reader.error());
  return out;
}

// A JSON text holding an array of strings (the phone lists of index entries).
Result<std::vector<std::string>, Error> read_strings(std::string_view text);
// The compact JSON array of strings.
std::string write_strings(const std::vector<std::string>& strings);

// ---- Reader templates ------------------------------------------------------

template <class Each>
bool Reader::sequence(std::string_view expected, Each&& each) {
  if (!take_colon()) return false;
  const int c = peek_whitespace();
  if (c < 0) return eof_value();
  if (c != '[') return invalid_type_here(expected);
  if (!enter()) return false;
  Sequence sequence;
  bool ok = true;
  for (;;) {
    bool more = false;
    if (!element(sequence, more)) {
      ok = false;
      break;
    }
    if (!more) break;
    if (!each(*this)) {
      ok = false;
      break;
    }
  }
  return leave_sequence(ok);
}

template <class Member, class Finish>
bool Reader::object(std::string_view expected, Member&& member, Finish&& finish) {
  if (!take_colon()) return false;
  const int c = peek_whitespace();
  if (c < 0) return eof_value();
  if (c != '{') return invalid_type_here(expected);
  if (!enter()) return false;
  bool ok = true;
  bool first = true;
  std::string key;
  for (;;) {
    bool more = false;
    if (!next_key(first, more, key)) {
      ok = false;
      break;
    }
    if (!more) break;
    colon_pending_ = true;
    if (!member(std::as_const(key))) {
      ok = false;
      break;
    }
  }
  if (ok && !finish()) ok = false;
  return leave_object(ok);
}

template <class Member, class Finish, class Elements>
bool Reader::object_or_array(std::string_view expected, Member&& member, Finish&& finish, Elements&& elements) {
  if (!take_colon()) return false;
  const int c = peek_whitespace();
  if (c < 0) return eof_value();
  if (c == '{') return object(expected, member, finish);
  if (c != '[') return invalid_type_here(expected);
  if (!enter()) return false;
  Sequence sequence;
  return leave_sequence(elements(sequence));
}

}  // namespace talvo::toolkit::json
