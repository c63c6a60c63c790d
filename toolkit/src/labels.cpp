/*
 * Reads and writes label text, and converts between labels (phones in seconds) and states
 * (frames). `parse` cuts the text into lines with `next_line`, skips lines that are blank after
 * Unicode trimming, and gives each remaining line to `parse_line`. `parse_line` splits fields on
 * tabs if there are any and otherwise on runs of ASCII white space, then trims the two time fields
 * before reading them. `to_states` shares each label's interval among its phone's states and
 * records the phone name and state index in each state's `ext`. `from_states` reads those back to
 * regroup consecutive states into phones.
 */
#include "toolkit/src/labels.h"

#include <cmath>

#include "base/src/memory.h"
#include "base/src/path.h"
#include "toolkit/src/decimal.h"
#include "toolkit/src/lines.h"

namespace talvo::toolkit::labels {
namespace {

// The largest signed 32-bit value, used as the upper bound for frame boundaries in `to_states`.
constexpr double legacy_frame_limit = 2147483647.0;
// The same bound, applied in `fits_legacy` to duration and emission indices.
constexpr std::uint64_t legacy_limit = 2147483647;

IoError invalid(std::string message) { return IoError::invalid_data(std::move(message)); }

// The code point starting at `text[i]`, and its length in bytes; a byte that
// starts no valid sequence counts as one code point that is no white space.
std::uint32_t decode(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The sequence length comes from the lead byte: 0xC3 has top bits 110 and gives 2. A
  // continuation byte (0x80–0xBF) or a byte from 0xF8 up gives 0 and is treated as invalid.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    length = 1;
    // 0xFFFFFFFF is outside every White_Space range, so trimming stops at such a byte.
    return 0xFFFFFFFF;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
  std::uint32_t code = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFFFFFF;
    }
    // Each continuation byte adds 6 bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break
    // space, which trimming removes.
    code = (code << 6) | (c & 0x3F);
  }
  length = n;
  return code;
}

// The Unicode White_Space property.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes White_Space code points from both ends. It is used to find blank lines and to clean the
// time fields, so something like a no-break space around a number is accepted.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const std::uint32_t code = decode(text, start, length);
    // If decoding from `start` does not end exactly at `end`, the tail holds stray or cut bytes,
    // so trimming stops and those bytes stay in place.
    if (start + length != end || !is_unicode_space(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Unlike `is_unicode_space`, this leaves out the vertical tab, so a vertical tab stays inside a
// whitespace-separated field.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  // Any tab switches the line to tab splitting, where every tab separates fields. Empty fields and
  // spaces inside a name survive: "0\t1\tsil x" gives the name "sil x".
  if (line.find('\t') != std::string_view::npos) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) {
        // The text after the last tab is the final field, possibly empty.
        out.push_back(line.substr(start));
        return out;
      }
      out.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
  }
  // With no tab, runs of ASCII white space separate the fields and leading or trailing runs
  // produce none, so "  0 1  a " gives three fields.
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<Label> parse_line(std::string_view line) {
  const auto parts = fields(line);
  // Fields after the third are ignored. An empty name, as in "0\t1\t", rejects the line.
  if (parts.size() < 3 || parts[2].empty()) return std::nullopt;
  const auto start = decimal::read_f64(trim_unicode(parts[0]));
  const auto end = decimal::read_f64(trim_unicode(parts[1]));
  if (!start || !end) return std::nullopt;
  // NaN or infinite times, a negative start, or a start after the end reject the line. A
  // zero-length interval is allowed.
  if (!std::isfinite(*start) || *start > *end || *start < 0.0 || !std::isfinite(*end)) return std::nullopt;
  // The name is kept untrimmed, so in tab mode its surrounding spaces remain.
  return Label{*start, *end, std::string(parts[2])};
}

bool valid_hop(double hop) { return std::isfinite(hop) && hop > 0.0; }

// These are the same interval rules `parse_line` applies, here checked on labels built in memory.
bool valid_interval(const Label& label) {
  return std::isfinite(label.start) && label.start <= label.end && label.start >= 0.0 && std::isfinite(label.end);
}

// A state must have at least one stream, and its duration index and every emission index must be
// at most the signed 32-bit maximum.
bool fits_legacy(const PhoneState& state) {
  if (state.dur > legacy_limit || state.out.empty()) return false;
  for (const auto index : state.out) {
    if (index > legacy_limit) return false;
  }
  return true;
}

}  // namespace

// Line numbers count blank lines too, so an error names the line as it appears in the text. The
// first bad line fails the whole parse and no labels are returned.
Result<std::vector<Label>, IoError> parse(std::string_view text) {
  std::vector<Label> labels;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::string_view line = next_line(text, start);
    ++line_number;
    if (trim_unicode(line).empty()) continue;
    auto label = parse_line(line);
    if (!label) return fail(invalid("invalid label at line " + std::to_string(line_number)));
    labels.push_back(std::move(*label));
  }
  return labels;
}

Result<void, IoError> write(const std::vector<Label>& labels, std::string& sink) {
  for (const auto& label : labels) {
    // A tab, CR or LF in a name would change how the line splits when it is read back.
    if (label.name.find_first_of("\t\n\r") != std::string::npos) {
      return fail(invalid("label names cannot contain tabs or newlines"));
    }
    sink += decimal::plain_f64(label.start);
    sink += '\t';
    sink += decimal::plain_f64(label.end);
    sink += '\t';
    sink += label.name;
    // `next_line` drops the CR before an LF, so text written here parses back into the same
    // fields.
    sink += "\r\n";
  }
  return {};
}

Result<std::string, IoError> output_path(std::string_view filename, std::string_view suffix) {
  if (auto checked = check_path({filename, suffix}); !checked) return fail(std::move(checked).error());
  const std::size_t separator = filename.find_last_of("/\\");
  const std::size_t dot = filename.rfind('.');
  std::string out(filename);
  // Only a dot after the last separator starts an extension. "dir.v/a.lab" with ".rec" becomes
  // "dir.v/a.rec", while "dir.v/a" becomes "dir.v/a.rec" by appending.
  if (dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator)) out.resize(dot);
  out += suffix;
  return out;
}

Result<std::vector<State>, IoError> to_states(const std::vector<Label>& labels, const PhoneMap& phone_map,
                                              double hop) {
  if (!valid_hop(hop)) return fail(invalid("hop time must be finite and positive"));
  std::vector<State> states;
  for (const auto& label : labels) {
    if (!valid_interval(label)) return fail(invalid("invalid label interval"));
    const auto found = phone_map.phone_map.find(label.name);
    if (found == phone_map.phone_map.end()) {
      return fail(invalid("phoneme " + label.name + " is not defined in the phone map"));
    }
    const auto& phone_states = found->second.states;
    const std::size_t n = phone_states.size();
    // A phone defined with no states contributes nothing, so its interval leaves no trace in the
    // result.
    if (n == 0) continue;
    // Room for the whole phone is checked before any of its states are pushed; if either check
    // fails, the conversion is refused.
    if (!fits_in_memory(static_cast<long double>(states.size() + n), sizeof(State)) || !make_room(states, n)) {
      return fail(invalid("state allocation failed"));
    }
    for (std::size_t o = 0; o < n; ++o) {
      // ceil(((o + 1) * (end - start) / n + start) / hop), in this order.
      const double boundary =
          std::ceil((static_cast<double>(o + 1) * (label.end - label.start) / static_cast<double>(n) + label.start) /
                    hop);
      // For example, a label from 0.5 to 2.0 s over 3 states with hop 0.25 gives times 4, 6 and 8,
      // the frame at which each state ends. A boundary beyond the 32-bit range is refused.
      if (!std::isfinite(boundary) || boundary > legacy_frame_limit) {
        return fail(invalid("label boundary exceeds the legacy frame range"));
      }
      const PhoneState& source = phone_states[o];
      if (!fits_legacy(source)) return fail(invalid("phone state indices must fit the legacy format"));
      State state;
      state.time = boundary;
      state.dur = source.dur;
      state.out = source.out;
      // `jmp` is set to a present, default-constructed value.
      state.jmp.emplace();
      // `from_states` relies on these two entries, the phone name and then the state index within
      // the phone, to find where phones start and end.
      state.ext = {json::Value(label.name), json::Value(static_cast<std::uint64_t>(o))};
      states.push_back(std::move(state));
    }
  }
  return states;
}

Result<std::vector<Label>, IoError> from_states(const std::vector<State>& states, double hop, bool include_states) {
  if (!valid_hop(hop)) return fail(invalid("hop time must be finite and positive"));
  std::vector<Label> labels;
  if (states.empty()) return labels;
  const std::string* phone = nullptr;  // the current phone's name
  double phone_start = 0.0;            // seconds
  double previous_index = 0.0;
  double previous_boundary = 0.0;  // seconds
  for (const auto& state : states) {
    const std::string* name = state.ext.empty() ? nullptr : state.ext[0].as_string();
    if (name == nullptr) return fail(invalid("state metadata requires a phoneme name"));
    // Any numeric value is accepted as the index, because it is read as a 64-bit float.
    const auto index = state.ext.size() < 2 ? std::nullopt : state.ext[1].as_f64();
    if (!index || !std::isfinite(*index)) return fail(invalid("state metadata requires a numeric state index"));
    // A frame time becomes seconds by multiplying by the hop: time 4 with hop 0.25 gives 1.0 s.
    const double boundary = state.time * hop;
    // `previous_boundary` starts at 0.0, so a negative first boundary is also refused.
    if (!std::isfinite(state.time) || !std::isfinite(boundary) || boundary < previous_boundary) {
      return fail(invalid("state boundaries must be finite and nondecreasing"));
    }
    // A phone ends where another name follows or the state index restarts.
    if (phone != nullptr && (*name != *phone || *index <= previous_index)) {
      // The closed phone runs from its start to the previous state's end, and the next phone
      // starts there. The first phone therefore always begins at 0 seconds. Names a, a, a, b with
      // indices 0, 1, 2, 0 close "a" when "b" arrives.
      labels.push_back(Label{phone_start, previous_boundary, *phone});
      phone_start = previous_boundary;
    }
    // A state label runs from the previous boundary to this one. Because a phone's label is only
    // added once the next phone begins, the phone's state labels come before it.
    if (include_states) labels.push_back(Label{previous_boundary, boundary, decimal::plain_f64(*index)});
    phone = name;
    previous_index = *index;
    previous_boundary = boundary;
  }
  // The last phone has no successor to close it, so it is closed here.
  labels.push_back(Label{phone_start, previous_boundary, *phone});
  return labels;
}

}  // namespace talvo::toolkit::labels
