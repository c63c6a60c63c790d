/*
 * Reads and writes segmentation label documents as JSON, and builds a first segmentation for a
 * phone sequence. The readers walk a json::Reader member by member, refuse a known member seen
 * twice, and keep every other member in the owning object's extra map. The writers emit the known
 * members first and the extra ones after them. `initial` appends one state per phone state with
 * its jumps, spreads the states over the frame count, then fills in missing jump probabilities.
 */
#include "toolkit/src/segmentation.h"

#include <cmath>
#include <new>

#include "base/src/memory.h"

namespace talvo::toolkit::labels {
namespace {

// Reads a member where null means absence.
template <class T, class Read>
bool read_optional(json::Reader& reader, std::optional<T>& out, Read&& read) {
  // A JSON null clears `out`, so a null member reads back as absent rather than as a default
  // value.
  switch (reader.null_or_value()) {
    case json::Reader::Next::failed: return false;
    case json::Reader::Next::null: out.reset(); return true;
    case json::Reader::Next::value: break;
  }
  // The value is built apart and moved in only after `read` succeeds, so a failed read leaves
  // `out` unchanged.
  T value{};
  if (!read(value)) return false;
  out = std::move(value);
  return true;
}

bool read_values(json::Reader& reader, std::vector<json::Value>& out) {
  // Cleared first so the sequence replaces, not extends, what `out` held; each element is
  // appended, then read into.
  out.clear();
  return reader.sequence("a sequence", [&](json::Reader& r) {
    out.emplace_back();
    return r.value(out.back());
  });
}

bool read_indices(json::Reader& reader, std::vector<std::uint64_t>& out) {
  out.clear();
  return reader.sequence("a sequence", [&](json::Reader& r) {
    out.emplace_back();
    return r.u64(out.back());
  });
}

bool read_extra_member(json::Reader& reader, json::Extra& extra, const std::string& key) {
  json::Value value;
  if (!reader.value(value)) return false;
  // An unknown key seen twice keeps its last value, because insert_or_assign overwrites; known
  // keys go through duplicate_field instead.
  extra.insert_or_assign(key, std::move(value));
  return true;
}

// Flags catch a repeated known member and let the closing callback report a missing filename or
// states; member order does not matter.
bool read_file(json::Reader& reader, SegmentedFile& file) {
  bool has_filename = false, has_states = false;
  return reader.object(
      "struct SegmentedFile",
      [&](const std::string& key) {
        if (key == "filename") {
          if (has_filename) return reader.duplicate_field("filename");
          has_filename = true;
          return reader.string(file.filename);
        }
        if (key == "states") {
          if (has_states) return reader.duplicate_field("states");
          has_states = true;
          return read_states(reader, file.states);
        }
        return read_extra_member(reader, file.extra, key);
      },
      [&] {
        if (!has_filename) return reader.missing_field("filename");
        if (!has_states) return reader.missing_field("states");
        return true;
      });
}

// Only file_list is required; reading it clears the list and appends one SegmentedFile per
// element.
bool read_document(json::Reader& reader, SegmentationDocument& document) {
  bool has_file_list = false;
  return reader.object(
      "struct SegmentationDocument",
      [&](const std::string& key) {
        if (key == "file_list") {
          if (has_file_list) return reader.duplicate_field("file_list");
          has_file_list = true;
          document.file_list.clear();
          return reader.sequence("a sequence", [&](json::Reader& r) {
            document.file_list.emplace_back();
            return read_file(r, document.file_list.back());
          });
        }
        return read_extra_member(reader, document.extra, key);
      },
      [&] { return has_file_list || reader.missing_field("file_list"); });
}

}  // namespace

// Every member is optional: the closing callback accepts any subset, so an absent member keeps the
// value `state` already had.
bool read_state(json::Reader& reader, State& state) {
  bool has_time = false, has_dur = false, has_out = false, has_jmp = false, has_ext = false;
  return reader.object(
      "struct State",
      [&](const std::string& key) {
        if (key == "time") {
          if (has_time) return reader.duplicate_field("time");
          has_time = true;
          return reader.f64(state.time);
        }
        if (key == "dur") {
          if (has_dur) return reader.duplicate_field("dur");
          has_dur = true;
          // A null dur, out or jmp reads as absent through read_optional.
          return read_optional(reader, state.dur, [&](std::uint64_t& v) { return reader.u64(v); });
        }
        if (key == "out") {
          if (has_out) return reader.duplicate_field("out");
          has_out = true;
          return read_optional(reader, state.out, [&](std::vector<std::uint64_t>& v) { return read_indices(reader, v); });
        }
        if (key == "jmp") {
          if (has_jmp) return reader.duplicate_field("jmp");
          has_jmp = true;
          return read_optional(reader, state.jmp, [&](std::vector<json::Value>& v) { return read_values(reader, v); });
        }
        if (key == "ext") {
          if (has_ext) return reader.duplicate_field("ext");
          has_ext = true;
          return read_values(reader, state.ext);
        }
        return read_extra_member(reader, state.extra, key);
      },
      [] { return true; });
}

bool read_states(json::Reader& reader, std::vector<State>& states) {
  states.clear();
  return reader.sequence("a sequence", [&](json::Reader& r) {
    states.emplace_back();
    return read_state(r, states.back());
  });
}

// time and ext are always written; dur, out and jmp only when present, so an absent optional stays
// absent instead of becoming null.
void write_state(std::string& out, const State& state) {
  out += "{\"time\":";
  json::write_f64(out, state.time);
  if (state.dur) {
    out += ",\"dur\":";
    json::write_u64(out, *state.dur);
  }
  if (state.out) {
    out += ",\"out\":";
    json::write_u64s(out, *state.out);
  }
  if (state.jmp) {
    out += ",\"jmp\":";
    json::write_values(out, *state.jmp);
  }
  out += ",\"ext\":";
  json::write_values(out, state.ext);
  json::write_extra(out, state.extra);
  out += "}";
}

void write_states(std::string& out, const std::vector<State>& states) {
  out += "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) out += ",";
    write_state(out, states[i]);
  }
  out += "]";
}

std::string serialize_states(const std::vector<State>& states) {
  std::string out;
  out.reserve(json::initial_output_bytes);
  write_states(out, states);
  return out;
}

Result<std::vector<State>, json::Error> deserialize_states(std::string_view text) {
  return json::read_document<std::vector<State>>(text, read_states);
}

// Each file is written inline, its extra members after filename and states; the document's own
// extra members follow file_list.
std::string SegmentationDocument::serialize() const {
  std::string out;
  out.reserve(json::initial_output_bytes);
  out += "{\"file_list\":[";
  for (std::size_t i = 0; i < file_list.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"filename\":";
    json::write_string(out, file_list[i].filename);
    out += ",\"states\":";
    write_states(out, file_list[i].states);
    json::write_extra(out, file_list[i].extra);
    out += "}";
  }
  out += "]";
  json::write_extra(out, extra);
  out += "}";
  return out;
}

Result<SegmentationDocument, json::Error> SegmentationDocument::deserialize(std::string_view text) {
  return json::read_document<SegmentationDocument>(text, read_document);
}

}  // namespace talvo::toolkit::labels

namespace talvo::toolkit::segmentation {
namespace {

// The largest 32-bit signed value, the bound behind the i32 error messages.
constexpr std::uint64_t legacy_limit = 2147483647;

IoError invalid(std::string message) { return IoError::invalid_data(std::move(message)); }

// The probability the phone's "pskip" attribute asks for; 0 without one.
Result<double, IoError> skip_probability(const labels::Phone& phone) {
  const auto found = phone.extra.find("pskip");
  if (found == phone.extra.end()) return 0.0;
  const auto value = found->second.as_f64();
  // An absent pskip means no skip, but one that is not a number, not finite, or outside [0, 1] is
  // an error.
  if (!value || !std::isfinite(*value) || *value < 0.0 || *value > 1.0) {
    return fail(invalid("skip probability must be between zero and one"));
  }
  return *value;
}

// Adds the jumps that a phone's "topology" asks for; `first` is the phone's
// first state and `count` its number of states, all already appended.
void add_topology_jumps(std::vector<labels::State>& states, const labels::Phone& phone, std::size_t first,
                        std::size_t count) {
  const auto found = phone.extra.find("topology");
  if (found == phone.extra.end()) return;
  // A topology that is not a string is ignored, as is any name other than the three below.
  const std::string* topology = found->second.as_string();
  if (topology == nullptr) return;
  const std::size_t made = first + count;
  if (*topology == "skip-boundary") {
    // The previous phone's last state may skip this phone's first state,
    // and the state before this phone's last may skip that last state.
    if (first > 0) jump(states, first - 1, 2, std::nullopt);
    if (made > 1) jump(states, made - 2, 2, std::nullopt);
  } else if (*topology == "type-b") {
    // type-b: each state but the last two jumps to the phone's last state; with count 4, first
    // gets d=3 and first+1 gets d=2.
    for (std::size_t k = 0; k + 2 < count; ++k) jump(states, first + k, count - 1 - k, std::nullopt);
  } else if (*topology == "type-c") {
    for (std::size_t k = 0; k + 2 < count; ++k) jump(states, first + k, 2, std::nullopt);
  }
}

// Jumps without a probability share half of what the explicit ones leave;
// the other half is left for the plain step to the next state.
Result<void, IoError> share_probabilities(labels::State& state) {
  // States with no jump list, or an empty one, are left alone, which keeps the division below away
  // from zero.
  if (!state.jmp || state.jmp->empty()) return {};
  double sum = -0.0;
  for (const auto& jump : *state.jmp) {
    const auto* object = jump.as_object();
    // Jumps that are not objects, lack p, or whose p is not a number add nothing; only objects
    // with no p key receive the share.
    if (object == nullptr) continue;
    const auto p = object->find("p");
    if (p == object->end()) continue;
    if (const auto value = p->second.as_f64()) sum += *value;
  }
  if (sum > 1.0) return fail(invalid("explicit jump probabilities exceed one"));
  // The share divides by all jumps, explicit ones included: three jumps with one p=0.4 give (1 -
  // 0.4) * 0.5 / 3 = 0.1 to each other jump.
  const double share = (1.0 - sum) * 0.5 / static_cast<double>(state.jmp->size());
  for (auto& jump : *state.jmp) {
    auto* object = std::get_if<json::Object>(&jump.data);
    if (object != nullptr && !object->contains("p")) object->emplace("p", json::Value(share));
  }
  return {};
}

}  // namespace

// Appends {"d": delta} to states[row]'s jumps, with "p" only when given; the row must exist and
// its jmp be engaged, as `initial` does for every state.
void jump(std::vector<labels::State>& states, std::size_t row, std::uint64_t delta,
          std::optional<double> probability) {
  json::Object object;
  object.emplace("d", json::Value(delta));
  if (probability) object.emplace("p", json::Value(*probability));
  states[row].jmp->emplace_back(std::move(object));
}

Result<std::vector<labels::State>, IoError> initial(const std::vector<std::string>& phones,
                                                    const labels::PhoneMap& phone_map, std::uint64_t frames) {
  if (frames > legacy_limit) return fail(invalid("frame count exceeds i32"));
  std::vector<labels::State> states;
  try {
    for (std::size_t p = 0; p < phones.size(); ++p) {
      const std::string& name = phones[p];
      const auto found = phone_map.phone_map.find(name);
      if (found == phone_map.phone_map.end()) {
        return fail(invalid("phoneme " + name + " is not defined in the phone map"));
      }
      const labels::Phone& phone = found->second;
      const std::size_t first = states.size();
      const std::size_t count = phone.states.size();
      if (first + count > legacy_limit) return fail(invalid("segment count exceeds i32"));

      auto skip = skip_probability(phone);
      if (!skip) return fail(skip.error());
      // pskip adds a jump from the previous phone's last state over all of this phone's states (d
      // = count + 1); the first phone gets none.
      if (*skip > 0.0 && first > 0) jump(states, first - 1, count + 1, *skip);

      // Size and reservation failures, like a bad_alloc caught below, become the error "segment
      // allocation failed".
      if (!fits_in_memory(static_cast<long double>(first + count), sizeof(labels::State)) ||
          !make_room(states, count)) {
        return fail(invalid("segment allocation failed"));
      }
      for (std::size_t k = 0; k < count; ++k) {
        const labels::PhoneState& source = phone.states[k];
        if (source.dur > legacy_limit) return fail(invalid("state index exceeds i32"));
        for (const auto index : source.out) {
          if (index > legacy_limit) return fail(invalid("state index exceeds i32"));
        }
        labels::State state;
        // time holds the state's 1-based position for now; it is scaled into a frame boundary once
        // all states exist.
        state.time = static_cast<double>(first + k + 1);
        state.dur = source.dur;
        state.out = source.out;
        state.jmp.emplace();
        state.ext = {json::Value(name), json::Value(static_cast<std::uint64_t>(k))};
        states.push_back(std::move(state));
      }
      add_topology_jumps(states, phone, first, count);
    }
  } catch (const std::bad_alloc&) {
    return fail(invalid("segment allocation failed"));
  }

  // state j (from 0) ends at floor((j + 1) * frames / N + 0.5), the quotient
  // taken first, so the last state ends at `frames`.
  if (!states.empty()) {
    // With frames = 10 over 4 states, per_state is 2.5, so positions 1 to 4 end at floor(3.0)=3,
    // floor(5.5)=5, floor(8.0)=8 and floor(10.5)=10.
    const double per_state = static_cast<double>(frames) / static_cast<double>(states.size());
    for (auto& state : states) state.time = std::floor(state.time * per_state + 0.5);
  }
  // Probabilities are shared only after every jump exists, including those a later phone's pskip
  // or skip-boundary adds to an earlier state.
  for (auto& state : states) {
    auto shared = share_probabilities(state);
    if (!shared) return fail(shared.error());
  }
  return states;
}

Result<std::uint64_t, IoError> feature_frame_count(std::uint64_t bytes, std::uint64_t dimensions) {
  // A zero or oversized dimension count is refused, which also keeps 4 * dimensions from
  // overflowing.
  if (dimensions == 0 || dimensions > legacy_limit) return fail(invalid("frame size must be positive and fit i32"));
  const std::uint64_t frame_bytes = 4 * dimensions;
  // Each frame is `dimensions` 4-byte floats: 480 bytes with 40 dimensions makes 160-byte frames,
  // so 3 frames; 500 bytes is refused.
  if (bytes % frame_bytes != 0) return fail(invalid("feature size does not match the frame size"));
  return bytes / frame_bytes;
}

}  // namespace talvo::toolkit::segmentation
