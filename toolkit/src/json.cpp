/*
 * Writes JSON into caller-owned strings and reads it with a position-tracking Reader. The writers
 * escape strings, print integers with to_chars and floats with the decimal helpers, and recurse
 * through Value arrays and objects. The Reader keeps a byte position, a flag for a colon still
 * owed after a key, and a remaining nesting depth. Its typed readers (string, u64, i32, f64, f32,
 * value) first settle that colon and then read one token. Only the first failure is recorded, with
 * an optional byte index; error() turns it into a message and, when positions are on, appends the
 * line and column.
 */
#include "toolkit/src/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "toolkit/src/decimal.h"

namespace talvo::toolkit::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 bytes, for example 0xE9 as C3 A9. Callers in this file never
// pass a lone surrogate, because parse_escape rejects trailing ones and combines leading ones
// first.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The text of a string inside messages: quoted, with quotation marks,
// backslashes and control characters escaped so the message stays one line.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex_digits[c >> 4]);
          out.push_back(hex_digits[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

// Every numeric alternative is widened to double, so integers above 2^53 round to the nearest
// double. Null, booleans, strings, arrays and objects give nullopt.
std::optional<double> Value::as_f64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&data)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&data)) return *d;
  return std::nullopt;
}

// The lead byte fixes the sequence length. The second byte's range is narrowed to exclude overlong
// forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4). Leads C0, C1 and F5-FF
// fail, so ED A0 80 is refused because A0 is above 9F.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails before any of its continuation bytes is
    // read.
    if (i + n > text.size()) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// ---- Writing ---------------------------------------------------------------

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex_digits[c >> 4]);
          out.push_back(hex_digits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest uint64 or a sign plus the 19 digits of the smallest
  // int64.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_i64(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_f64(std::string& out, double value) { out += decimal::json_f64(value); }

void write_f32(std::string& out, float value) { out += decimal::json_f32(value); }

void write_value(std::string& out, const Value& value) {
  struct Visit {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) const { write_u64(out, u); }
    void operator()(std::int64_t i) const { write_i64(out, i); }
    void operator()(double d) const { write_f64(out, d); }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& a) const { write_values(out, a); }
    // Members are written in the Object's own iteration order, and nested values recurse through
    // write_value.
    void operator()(const Object& o) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : o) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, member);
      }
      out.push_back('}');
    }
  };
  std::visit(Visit{out}, value.data);
}

// Every member is preceded by a comma, so this must follow at least one member already written
// inside an open object; an empty Extra writes nothing.
void write_extra(std::string& out, const Extra& extra) {
  for (const auto& [key, member] : extra) {
    out.push_back(',');
    write_string(out, key);
    out.push_back(':');
    write_value(out, member);
  }
}

void write_u64s(std::string& out, const std::vector<std::uint64_t>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_u64(out, values[i]);
  }
  out.push_back(']');
}

void write_values(std::string& out, const std::vector<Value>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_value(out, values[i]);
  }
  out.push_back(']');
}

std::string to_text(const Value& value) {
  std::string out;
  out.reserve(initial_output_bytes);
  write_value(out, value);
  return out;
}

// ---- Reading: positions and failures ----------------------------------------

Reader::Reader(std::string_view text, bool positions) : text_(text), positions_(positions) {}

// Bytes are returned as unsigned values, so every byte, including those of 0x80 and above, is
// non-negative and distinct from the -1 that marks the end.
int Reader::peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

int Reader::peek_whitespace() {
  for (;;) {
    const int c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    eat();
  }
}

// The first failure wins and later ones are dropped. The index is the current position, which is
// just after the character already consumed, and returning false lets callers write `return
// fail_at(...)`.
bool Reader::fail_at(std::string message) {
  if (!error_) error_ = Pending{std::move(message), pos_};
  return false;
}

bool Reader::fail_at_peek(std::string message) {
  if (!error_) error_ = Pending{std::move(message), std::min(pos_ + 1, text_.size())};
  return false;
}

bool Reader::fail_custom(std::string message) {
  // Records no index. fix_position later supplies one, or error() falls back to the position at
  // report time.
  if (!error_) error_ = Pending{std::move(message), std::nullopt};
  return false;
}

void Reader::fix_position() {
  if (error_ && !error_->index) error_->index = pos_;
}

bool Reader::duplicate_field(std::string_view key) {
  return fail_custom("duplicate field `" + std::string(key) + "`");
}

bool Reader::missing_field(std::string_view key) { return fail_custom("missing field `" + std::string(key) + "`"); }

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
  return fail_custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// Runs after the wrong value has been read whole, so the index lands just past that value.
bool Reader::invalid_type(std::string_view unexpected, std::string_view expected) {
  fail_custom("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
  fix_position();
  return false;
}

// Lines count the LFs before the index, starting from 1. The column is the number of bytes since
// the last LF.
Error Reader::error() const {
  // Reached only when error() is called without any failure having been recorded.
  if (!error_) return Error{"internal reader error"};
  std::string message = error_->message;
  if (positions_) {
    const std::size_t index = std::min(error_->index.value_or(pos_), text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  }
  return Error{std::move(message)};
}

bool Reader::finish() {
  if (peek_whitespace() >= 0) return fail_at_peek("trailing characters");
  return true;
}

// Each character is consumed before it is compared, so a mismatch is reported just after the wrong
// character. Text that ends early, such as "nul", gives the end-of-file error instead.
bool Reader::ident(std::string_view rest) {
  for (const char expected : rest) {
    const int c = peek();
    if (c < 0) return fail_at("EOF while parsing a value");
    eat();
    if (c != static_cast<unsigned char>(expected)) return fail_at("expected ident");
  }
  return true;
}

// ---- Reading: texts ----------------------------------------------------------

bool Reader::hex_escape(std::uint32_t& out) {
  // With fewer than four bytes left, the position jumps to the end so the error points there.
  // Otherwise each digit is consumed before it is checked.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail_at("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[pos_]);
    eat();
    if (v < 0) return fail_at("invalid escape");
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

bool Reader::parse_escape(std::string& out) {
  const int c = peek();
  if (c < 0) return fail_at("EOF while parsing a string");
  eat();
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_at("invalid escape");
  }
  std::uint32_t first = 0;
  if (!hex_escape(first)) return false;
  // A trailing surrogate with no leading one fails. Any code unit outside D800-DFFF is written
  // directly as its own code point.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_at("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    const int next = peek();
    if (next < 0) return fail_at("EOF while parsing a string");
    eat();
    if (next != expected) return fail_at("unexpected end of hex escape");
  }
  std::uint32_t second = 0;
  if (!hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_at("lone leading surrogate in hex escape");
  append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return true;
}

// After the opening quotation mark.
bool Reader::parse_string(std::string& out) {
  // Runs of plain bytes are appended in one step. The scan stops at a quotation mark, a backslash
  // or a raw control byte, which is refused; escapes are decoded into `out` as they are met.
  out.clear();
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    const int c = peek();
    if (c < 0) return fail_at("EOF while parsing a string");
    eat();
    if (c == '"') break;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail_at("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Texts are kept as valid UTF-8; raw bytes that are not fail here.
  if (!valid_utf8(out)) return fail_at("invalid unicode code point");
  return true;
}

// Any non-string value in this place is read whole by invalid_type_here, so the message can name
// it.
bool Reader::string(std::string& out) {
  if (!take_colon()) return false;
  const int c = peek_whitespace();
  if (c < 0) return eof_value();
  if (c != '"') return invalid_type_here("a string");
  eat();
  return parse_string(out);
}

// ---- Reading: numbers ------------------------------------------------------

// After a "-" (already consumed) or at the first digit. Integers that fit
// stay integers; every other number becomes the nearest 64-bit float.
bool Reader::parse_number(bool negative, Number& out) {
  // `start` includes the '-', so the decimal conversion sees the sign. A leading zero may not be
  // followed by a digit: "01" fails, while "0" and "0.5" pass.
  const std::size_t start = negative ? pos_ - 1 : pos_;
  int c = peek();
  if (c < 0) return fail_at("EOF while parsing a value");
  eat();
  std::uint64_t significand = 0;
  bool long_integer = false;
  if (c == '0') {
    if (is_digit(peek())) return fail_at_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Checked before the multiplication. 18446744073709551615 still fits, but one more (…616)
      // sets long_integer, and the number is then converted from its text as a float.
      if (!long_integer && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        long_integer = true;
      }
      if (!long_integer) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return fail_at("invalid number");
  }

  bool is_float = long_integer;
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!is_digit(peek())) return peek() < 0 ? fail_at_peek("EOF while parsing a value") : fail_at_peek("invalid number");
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    c = peek();
    if (c < 0) return fail_at("EOF while parsing a value");
    eat();
    if (!is_digit(c)) return fail_at("invalid number");
    while (is_digit(peek())) eat();
  }

  // A positive integer gives uint64 and "-0" gives -0.0. Negative integers down to -2^63 give
  // int64: "-9223372036854775808" wraps to the int64 minimum, and one further below becomes a
  // double.
  if (!is_float) {
    if (!negative) {
      out.value = significand;
    } else if (significand == 0) {
      out.value = -0.0;  // "-0" is no integer of either kind
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out.value = static_cast<std::int64_t>(0 - significand);
    } else {
      out.value = -static_cast<double>(significand);
    }
    return true;
  }
  bool overflow = false;
  const double value = decimal::convert_f64(text_.substr(start, pos_ - start), overflow);
  // When convert_f64 reports overflow, the number is refused instead of being stored as infinite.
  if (overflow) return fail_at("number out of range");
  out.value = value;
  return true;
}

std::string Reader::unexpected(const Number& number) const {
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) return "integer `" + std::to_string(*u) + "`";
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + decimal::json_f64(std::get<double>(number.value)) + "`";
}

// What the reader found where `expected` should be, read whole so the
// message can name it; arrays and objects are named without being read.
bool Reader::invalid_type_here(std::string_view expected) {
  // A malformed token records its own parse error, and that error takes precedence over the type
  // mismatch.
  const int c = peek();
  std::string found;
  if (c == 'n') {
    eat();
    if (!ident("ull")) return false;
    found = "null";
  } else if (c == 't') {
    eat();
    if (!ident("rue")) return false;
    found = "boolean `true`";
  } else if (c == 'f') {
    eat();
    if (!ident("alse")) return false;
    found = "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number number;
    if (!parse_number(c == '-', number)) return false;
    found = unexpected(number);
  } else if (c == '"') {
    eat();
    std::string text;
    if (!parse_string(text)) return false;
    found = "string " + quoted_for_message(text);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return fail_at_peek("expected value");
  }
  return invalid_type(found, expected);
}

// Accepts only number tokens. A '-' is consumed here and passed on as the negative flag.
bool Reader::typed_number(std::string_view expected, Number& out) {
  if (!take_colon()) return false;
  const int c = peek_whitespace();
  if (c < 0) return eof_value();
  if (c == '-') {
    eat();
    return parse_number(true, out);
  }
  if (is_digit(c)) return parse_number(false, out);
  return invalid_type_here(expected);
}

// A negative integer is reported as an invalid value. Any float, including "-0" and "1.0", is
// reported as an invalid type.
bool Reader::u64(std::uint64_t& out) {
  Number number;
  if (!typed_number(expected_u64, number)) return false;
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) {
    out = *u;
    return true;
  }
  if (std::holds_alternative<std::int64_t>(number.value)) {
    fail_custom("invalid value: " + unexpected(number) + ", expected " + std::string(expected_u64));
    fix_position();
    return false;
  }
  return invalid_type(unexpected(number), expected_u64);
}

// An integer outside the int32 range, such as 2147483648, is an invalid value; floats are an
// invalid type.
bool Reader::i32(std::int32_t& out) {
  Number number;
  if (!typed_number(expected_i32, number)) return false;
  std::optional<std::int64_t> whole;
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) whole = static_cast<std::int64_t>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&number.value)) {
    if (*i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::int32_t>::max()) whole = *i;
  } else {
    return invalid_type(unexpected(number), expected_i32);
  }
  if (!whole) {
    fail_custom("invalid value: " + unexpected(number) + ", expected " + std::string(expected_i32));
    fix_position();
    return false;
  }
  out = static_cast<std::int32_t>(*whole);
  return true;
}

bool Reader::f64(double& out) {
  Number number;
  if (!typed_number(expected_f64, number)) return false;
  // Any number is accepted, with large integers rounding to the nearest double.
  out = std::visit([](auto v) { return static_cast<double>(v); }, number.value);
  return true;
}

bool Reader::f32(float& out) {
  Number number;
  if (!typed_number(expected_f32, number)) return false;
  // Integers round once, straight to 32 bits; floats round from 64 bits.
  const double wide = std::visit([](auto v) { return static_cast<double>(v); }, number.value);
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) {
    out = static_cast<float>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&number.value)) {
    out = static_cast<float>(*i);
  } else if (std::fabs(wide) >= 0x1.ffffffp127) {
    // At or past the midpoint between the largest float and 2^128, rounding
    // to nearest gives infinity; the plain conversion would be undefined.
    out = wide < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(wide);
  }
  return true;
}

// Lets an optional field take null. After the colon, 'n' must spell null and is consumed; anything
// else is left unread for the caller's value reader.
Reader::Next Reader::null_or_value() {
  if (!take_colon()) return Next::failed;
  if (peek_whitespace() != 'n') return Next::value;
  eat();
  return ident("ull") ? Next::null : Next::failed;
}

// ---- Reading: arrays and objects -------------------------------------------

bool Reader::enter() {
  // The depth is decremented on every opening bracket and fails when it reaches zero. The bracket
  // is consumed only on success, and leave_sequence and leave_object add the level back.
  if (--remaining_depth_ == 0) return fail_at_peek("recursion limit exceeded");
  eat();
  return true;
}

// Runs before each array element. A ']' ends the array without being consumed; the first element
// needs no comma and every later one must have one, so "[1 2]" fails with "expected `,` or `]`".
bool Reader::element(Sequence& sequence, bool& more) {
  int c = peek_whitespace();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !sequence.first) {
    eat();
    c = peek_whitespace();
  } else if (c >= 0) {
    if (!sequence.first) return fail_at_peek("expected `,` or `]`");
    sequence.first = false;
  } else {
    return fail_at_peek("EOF while parsing a list");
  }
  if (c == ']') return fail_at_peek("trailing comma");
  if (c < 0) return eof_value();
  more = true;
  return true;
}

bool Reader::end_sequence() {
  const int c = peek_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    // After a comma, a ']' is reported as a trailing comma and anything else as trailing
    // characters.
    if (peek_whitespace() == ']') return fail_at_peek("trailing comma");
    return fail_at_peek("trailing characters");
  }
  if (c < 0) return fail_at_peek("EOF while parsing a list");
  return fail_at_peek("trailing characters");
}

bool Reader::end_object() {
  const int c = peek_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_at_peek("trailing comma");
  if (c < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("trailing characters");
}

// The closing bracket is looked for even after a failure inside, and a
// failure found by a record reader takes its position only then.
bool Reader::leave_sequence(bool ok) {
  // The depth level is restored whether or not the close succeeded. Because only the first failure
  // is kept, an error found while closing does not replace one from inside the array.
  const bool closed = end_sequence();
  ++remaining_depth_;
  if (!ok) {
    fix_position();
    return false;
  }
  return closed;
}

bool Reader::leave_object(bool ok) {
  const bool closed = end_object();
  ++remaining_depth_;
  if (!ok) {
    fix_position();
    return false;
  }
  return closed;
}

// The object counterpart of element. Keys go through parse_string, so escapes are decoded and
// invalid UTF-8 fails; the colon after the key is not read here.
bool Reader::next_key(bool& first, bool& more, std::string& key) {
  int c = peek_whitespace();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_whitespace();
  } else if (c >= 0) {
    if (!first) return fail_at_peek("expected `,` or `}`");
    first = false;
  } else {
    return fail_at_peek("EOF while parsing an object");
  }
  if (c == '"') {
    eat();
    more = true;
    return parse_string(key);
  }
  if (c == '}') return fail_at_peek("trailing comma");
  if (c < 0) return eof_value();
  return fail_at_peek("key must be a string");
}

bool Reader::take_colon() {
  // The flag is cleared before the colon is read, so a second typed read for the same key does not
  // look for another colon, even after a failure.
  if (!colon_pending_) return true;
  colon_pending_ = false;
  return colon();
}

bool Reader::colon() {
  const int c = peek_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("expected `:`");
}

bool Reader::value(Value& out) {
  if (!take_colon()) return false;
  const int c = peek_whitespace();
  if (c < 0) return eof_value();
  switch (c) {
    case 'n':
      eat();
      if (!ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      eat();
      if (!ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      eat();
      std::string text;
      if (!parse_string(text)) return false;
      out = Value(std::move(text));
      return true;
    }
    case '[': {
      Array array;
      // An empty element is appended first, so the reader fills it in place.
      if (!sequence("a sequence", [&](Reader& r) {
            array.emplace_back();
            return r.value(array.back());
          })) {
        return false;
      }
      out = Value(std::move(array));
      return true;
    }
    case '{': {
      Object object;
      if (!this->object(
              "a map",
              [&](const std::string& key) {
                Value member;
                if (!value(member)) return false;
                // When a key is repeated, the later value replaces the earlier one.
                object.insert_or_assign(key, std::move(member));
                return true;
              },
              [] { return true; })) {
        return false;
      }
      out = Value(std::move(object));
      return true;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number number;
    if (!parse_number(c == '-', number)) return false;
    // Numbers keep the kind parse_number gave them: uint64, int64 or double.
    out = std::visit([](auto v) { return Value(v); }, number.value);
    return true;
  }
  return fail_at_peek("expected value");
}

// ---- Arrays of strings -------------------------------------------------------

Result<std::vector<std::string>, Error> read_strings(std::string_view text) {
  // Reads one JSON array of strings. Each element goes through string(), so null, numbers and
  // nested arrays fail with an invalid-type message.
  return read_document<std::vector<std::string>>(text, [](Reader& reader, std::vector<std::string>& out) {
    return reader.sequence("a sequence", [&](Reader& r) {
      out.emplace_back();
      return r.string(out.back());
    });
  });
}

// Writes the same form that read_strings accepts, with an empty list written as "[]".
std::string write_strings(const std::vector<std::string>& strings) {
  std::string out;
  out.reserve(initial_output_bytes);
  out.push_back('[');
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_string(out, strings[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace talvo::toolkit::json
