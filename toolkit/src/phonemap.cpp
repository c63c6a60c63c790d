/*
 * Reads and writes phone maps as JSON, builds them from phone lists and derives model definitions
 * from them. Reading nests `read_phone_map`, `read_phone` and `read_phone_state`. Each one passes
 * `reader.object` a per-key callback, which refuses a repeated known key and puts unknown keys
 * into `extra`, and an end callback that reports missing required fields. Writing follows the same
 * layout, with states first and then each level's extras. `create` numbers states consecutively
 * across phones in line order. `to_definition` scans every state to size the duration and emission
 * state counts, and turns the phones' durfloor and durceil seconds into per-duration-state frame
 * limits.
 */
#include "toolkit/src/phonemap.h"

#include <cmath>
#include <new>

#include "base/src/memory.h"
#include "toolkit/src/decimal.h"
#include "toolkit/src/lines.h"

namespace talvo::toolkit::labels {
namespace {

// Requires "dur" and "out" exactly once each, and keeps any other key with its value in `extra`.
bool read_phone_state(json::Reader& reader, PhoneState& state) {
  bool has_dur = false, has_out = false;
  return reader.object(
      "struct PhoneState",
      [&](const std::string& key) {
        if (key == "dur") {
          if (has_dur) return reader.duplicate_field("dur");
          has_dur = true;
          return reader.u64(state.dur);
        }
        if (key == "out") {
          if (has_out) return reader.duplicate_field("out");
          has_out = true;
          // `out` is cleared first so the sequence fills it from empty.
          state.out.clear();
          return reader.sequence("a sequence", [&](json::Reader& r) {
            // A default value is appended first and then read in place, so the vector grows one
            // element per JSON element.
            state.out.emplace_back();
            return r.u64(state.out.back());
          });
        }
        json::Value value;
        if (!reader.value(value)) return false;
        state.extra.insert_or_assign(key, std::move(value));
        return true;
      },
      [&] {
        // When both are absent, "dur" is reported, since it is checked first.
        if (!has_dur) return reader.missing_field("dur");
        if (!has_out) return reader.missing_field("out");
        return true;
      });
}

// "states" is required; every other key is kept as a phone attribute in `extra`.
bool read_phone(json::Reader& reader, Phone& phone) {
  bool has_states = false;
  return reader.object(
      "struct Phone",
      [&](const std::string& key) {
        if (key == "states") {
          if (has_states) return reader.duplicate_field("states");
          has_states = true;
          phone.states.clear();
          return reader.sequence("a sequence", [&](json::Reader& r) {
            phone.states.emplace_back();
            return read_phone_state(r, phone.states.back());
          });
        }
        json::Value value;
        if (!reader.value(value)) return false;
        phone.extra.insert_or_assign(key, std::move(value));
        return true;
      },
      [&] { return has_states || reader.missing_field("states"); });
}

bool read_phone_map(json::Reader& reader, PhoneMap& map) {
  bool has_phone_map = false;
  return reader.object(
      "struct PhoneMap",
      [&](const std::string& key) {
        if (key == "phone_map") {
          if (has_phone_map) return reader.duplicate_field("phone_map");
          has_phone_map = true;
          // The map is cleared so that it holds exactly the phones named in the text.
          map.phone_map.clear();
          return reader.object(
              "a map",
              [&](const std::string& name) {
                // A phone named twice: the later definition replaces the earlier.
                Phone phone;
                if (!read_phone(reader, phone)) return false;
                map.phone_map.insert_or_assign(name, std::move(phone));
                return true;
              },
              [] { return true; });
        }
        json::Value value;
        if (!reader.value(value)) return false;
        map.extra.insert_or_assign(key, std::move(value));
        return true;
      },
      [&] { return has_phone_map || reader.missing_field("phone_map"); });
}

// Writes compact JSON: "states" first, each state's "dur" before its "out", and extras after the
// known keys.
void write_phone(std::string& out, const Phone& phone) {
  out += "{\"states\":[";
  for (std::size_t i = 0; i < phone.states.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"dur\":";
    json::write_u64(out, phone.states[i].dur);
    out += ",\"out\":";
    json::write_u64s(out, phone.states[i].out);
    json::write_extra(out, phone.states[i].extra);
    out += "}";
  }
  out += "]";
  json::write_extra(out, phone.extra);
  out += "}";
}

}  // namespace

// `phone_map` is a `std::map`, so phones are written in byte order of their names and equal maps
// produce equal text. The reserve is only a capacity hint.
std::string PhoneMap::serialize() const {
  std::string out;
  out.reserve(json::initial_output_bytes);
  out += "{\"phone_map\":{";
  bool first = true;
  for (const auto& [name, phone] : phone_map) {
    if (!first) out += ",";
    first = false;
    json::write_string(out, name);
    out += ":";
    write_phone(out, phone);
  }
  out += "}";
  json::write_extra(out, extra);
  out += "}";
  return out;
}

Result<PhoneMap, json::Error> PhoneMap::deserialize(std::string_view text) {
  return json::read_document<PhoneMap>(text, read_phone_map);
}

// A value in memory is read through its compact text: the same keys, types,
// defaults and messages, without positions. Its members are unique, so no
// duplicate can arise.
Result<PhoneMap, json::Error> PhoneMap::deserialize_value(const json::Value& value) {
  return json::read_document<PhoneMap>(json::to_text(value), read_phone_map, false);
}

}  // namespace talvo::toolkit::labels

namespace talvo::toolkit::phonemap {
namespace {

// The signed 32-bit maximum, the bound on state and stream counts and on the total number of
// states.
constexpr std::uint64_t legacy_limit = 2147483647;
// Indices must leave room for the count one above them.
constexpr std::uint64_t largest_index = 2147483646;

IoError invalid(std::string message) { return IoError::invalid_data(std::move(message)); }

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits on runs of space, tab, LF, FF and CR, with no empty tokens: "a  durfloor 0.1" gives three
// tokens.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_separator(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_separator(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Per duration state, the strictest floor and ceiling seen, in frames. An empty optional means no
// phone gave that bound.
struct Limits {
  std::optional<std::int32_t> floor;
  std::optional<std::int32_t> ceil;
};

// A ceiling of a shared duration state: a positive value beats one that is
// not, and of two alike the smaller wins.
std::int32_t merged_ceiling(std::int32_t old_value, std::int32_t new_value) {
  // For example, old 5 and new -1 give 5; old 0 and new 3 give 3; old 4 and new 6 give 4.
  if ((old_value > 0) != (new_value > 0)) return old_value > 0 ? old_value : new_value;
  return std::min(old_value, new_value);
}

// The k-th value of the attribute array bounds the duration state of the phone's k-th state, and a
// shorter array leaves the later states without a bound. Floors combine by maximum and ceilings by
// `merged_ceiling`, so phones that share a duration state get the tightest limits among them.
Result<void, IoError> apply_constraints(const labels::Phone& phone, const std::string& attribute, bool ceiling,
                                        double hop, std::map<std::uint64_t, Limits>& limits) {
  const auto found = phone.extra.find(attribute);
  if (found == phone.extra.end()) return {};
  const json::Array* values = found->second.as_array();
  if (values == nullptr) return fail(invalid(attribute + " requires an array"));
  if (values->size() > phone.states.size()) return fail(invalid("duration constraint exceeds the phone state count"));
  for (std::size_t k = 0; k < values->size(); ++k) {
    const auto seconds = (*values)[k].as_f64();
    if (!seconds) return fail(invalid("duration constraint must be numeric"));
    // Seconds become whole frames by rounding up: 0.6 s with hop 0.25 is 2.4 frames, giving 3.
    // Negative values pass through.
    const double frames = std::ceil(*seconds / hop);
    if (!std::isfinite(frames) || frames < -2147483648.0 || frames > 2147483647.0) {
      return fail(invalid("duration constraint exceeds i32"));
    }
    const auto value = static_cast<std::int32_t>(frames);
    // `operator[]` creates an empty `Limits` the first time a duration state is met.
    Limits& limit = limits[phone.states[k].dur];
    if (ceiling) {
      limit.ceil = limit.ceil ? merged_ceiling(*limit.ceil, value) : value;
    } else {
      limit.floor = limit.floor ? std::max(*limit.floor, value) : value;
    }
  }
  return {};
}

}  // namespace

Result<labels::PhoneMap, IoError> create(std::string_view text, const PhoneMapOptions& options) {
  const std::uint64_t per_phone = options.states_per_phone;
  const std::uint64_t streams = options.streams;
  // Both counts must lie between 1 and the signed 32-bit maximum.
  if (per_phone == 0 || per_phone > legacy_limit || streams == 0 || streams > legacy_limit) {
    return fail(invalid("state and stream counts must be positive and fit i32"));
  }
  labels::PhoneMap map;
  std::uint64_t next_index = 0;
  // Bytes of phone states and stream lists made so far, checked against the
  // machine's memory before each phone is made.
  long double state_bytes = 0;
  std::size_t line_number = 0;
  std::size_t start = 0;
  try {
    while (start < text.size()) {
      const std::string_view line = next_line(text, start);
      ++line_number;
      const auto words = tokens(line);
      // Blank lines are skipped but still counted, so error messages name the line as it appears
      // in the text.
      if (words.empty()) continue;
      // A line is a name followed by name/value pairs, so an even token count leaves an attribute
      // without its value.
      if (words.size() % 2 == 0) {
        return fail(invalid("phone attributes require name/value pairs at line " + std::to_string(line_number)));
      }
      const std::string name(words[0]);
      // A repeated phone name is refused here, whereas when reading JSON the later definition
      // replaces the earlier one.
      if (map.phone_map.contains(name)) return fail(invalid("duplicate phoneme " + name));
      // With 3 states per phone, the first phone gets indices 0–2 and the next starts at 3. The
      // last index used must not exceed the 32-bit limit.
      if (next_index + per_phone > legacy_limit) return fail(invalid("phone state count exceeds i32"));

      labels::Phone phone;
      if (options.topology) phone.extra.insert_or_assign("topology", json::Value(*options.topology));
      if (options.weak_skips) phone.extra.insert_or_assign("pskip", json::Value(weak_skip_probability));
      for (std::size_t i = 1; i + 1 < words.size(); i += 2) {
        // Attributes other than durceil and durfloor are not kept.
        if (words[i] != "durceil" && words[i] != "durfloor") continue;
        const std::string attribute(words[i]);
        const auto seconds = decimal::read_f64(words[i + 1]);
        if (!seconds) return fail(invalid("invalid " + attribute + " at line " + std::to_string(line_number)));
        // Each state gets an even share, rounded to the nearest millisecond
        // with halves up.
        const double per_state = std::floor(*seconds / static_cast<double>(per_phone) * 1000.0 + 0.5) / 1000.0;
        // For example, durfloor 0.1 over 3 states gives floor(33.83) / 1000 = 0.033 s per state. A
        // value read as infinite or NaN gives a non-finite share and is refused.
        if (!std::isfinite(per_state)) return fail(invalid("duration constraints must be finite"));
        state_bytes += static_cast<long double>(per_phone) * sizeof(json::Value);
        if (!fits_in_memory(state_bytes, 1)) return fail(invalid("phone allocation failed"));
        json::Array values(per_phone, json::Value(per_state));
        // If a line names the same attribute twice, the later value replaces the earlier one.
        phone.extra.insert_or_assign(attribute, json::Value(std::move(values)));
      }

      // Memory is checked before each allocation, so an oversized count fails with a message
      // instead of an attempt to allocate.
      state_bytes += static_cast<long double>(per_phone) * sizeof(labels::PhoneState);
      if (!fits_in_memory(state_bytes, 1)) return fail(invalid("phone allocation failed"));
      state_bytes += static_cast<long double>(per_phone) * streams * sizeof(std::uint64_t);
      if (!fits_in_memory(state_bytes, 1)) return fail(invalid("stream allocation failed"));
      phone.states.reserve(per_phone);
      for (std::uint64_t k = 0; k < per_phone; ++k) {
        const std::uint64_t index = next_index + k;
        // The duration index and every stream's emission index share one running number: the
        // second phone, with 3 streams, gets states 3, 4 and 5, each with `out` {k, k, k}.
        phone.states.push_back(labels::PhoneState{index, std::vector<std::uint64_t>(streams, index), {}});
      }
      map.phone_map.emplace(name, std::move(phone));
      next_index += per_phone;
    }
  } catch (const std::bad_alloc&) {
    // Allocation failures anywhere while building are reported as the same invalid-data error.
    return fail(invalid("phone allocation failed"));
  }
  return map;
}

Result<definition::ModelDefinition, IoError> to_definition(const labels::PhoneMap& phone_map,
                                                            std::uint64_t dimensions, double hop) {
  if (dimensions == 0 || dimensions > legacy_limit || !std::isfinite(hop) || hop <= 0.0) {
    return fail(invalid("dimensions and hop must be finite and positive"));
  }
  std::uint64_t durations = 0;
  std::optional<std::vector<std::uint64_t>> emission_counts;
  std::map<std::uint64_t, Limits> limits;
  for (const auto& [name, phone] : phone_map.phone_map) {
    for (const auto& state : phone.states) {
      // Indices stop one below the 32-bit maximum so that the count `state.dur + 1` still fits.
      if (state.dur > largest_index) return fail(invalid("state index exceeds the legacy format"));
      // The count is one above the highest index, so indices 0 and 5 give 6 even if 1–4 are
      // unused.
      durations = std::max(durations, state.dur + 1);
      // The first state met, in phone-name order, fixes the stream count, and every other state
      // must match it.
      if (!emission_counts) {
        if (state.out.empty()) return fail(invalid("phone states require output streams"));
        emission_counts.emplace(state.out.size(), 0);
      } else if (state.out.size() != emission_counts->size()) {
        return fail(invalid("inconsistent number of streams"));
      }
      for (std::size_t s = 0; s < state.out.size(); ++s) {
        if (state.out[s] > largest_index) return fail(invalid("state index exceeds the legacy format"));
        (*emission_counts)[s] = std::max((*emission_counts)[s], state.out[s] + 1);
      }
    }
    // Constraints are folded in per phone, only after all of that phone's states have passed the
    // index checks.
    if (auto applied = apply_constraints(phone, "durceil", true, hop, limits); !applied) return fail(applied.error());
    if (auto applied = apply_constraints(phone, "durfloor", false, hop, limits); !applied) {
      return fail(applied.error());
    }
  }

  definition::ModelDefinition out;
  out.ndurstate = durations;
  // The limits are kept in a `std::map`, so constraints come out in ascending duration-state
  // order.
  for (const auto& [index, limit] : limits) {
    // Only two positive bounds are compared, so a nonpositive floor or ceiling never counts as a
    // contradiction.
    if (limit.floor && limit.ceil && *limit.floor > 0 && *limit.ceil > 0 && *limit.ceil < *limit.floor) {
      return fail(invalid("shared duration constraints contradict each other"));
    }
    out.dur_attr.push_back(definition::DurationConstraint{index, limit.floor, limit.ceil});
  }
  // A map with no states leaves this unset, which produces no streams and zero duration states.
  if (emission_counts) {
    for (const auto count : *emission_counts) {
      out.streamdef.push_back(definition::StreamDefinition{count, dimensions, 1, 1.0f});
    }
  }
  return out;
}

}  // namespace talvo::toolkit::phonemap
