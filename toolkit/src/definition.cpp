/*
 * Reads and writes a model definition as JSON (a duration state count, per-stream state, dimension
 * and mixture counts with a weight, and duration constraints) and builds zero-filled model
 * parameters from it. Each of the three structs is read either as an object with named members (a
 * repeated key is refused, an unknown key is read and dropped, required keys are checked at the
 * end) or as an array in member order whose trailing optional elements may be left off. Writing
 * emits only the object form, so serialized text reads back through the object branch. `build`
 * validates every count, range and memory size before allocating, copies one mixture into each
 * emission state, then lays constraint limits over default duration parameters.
 */
#include "toolkit/src/definition.h"

#include <cmath>
#include <new>
#include <stdexcept>

#include "base/src/memory.h"

namespace talvo::toolkit::definition {
namespace {

// Upper bound on every count, the largest signed 32-bit value, matching the "fit i32" texts of the
// errors below.
constexpr std::uint64_t legacy_limit = 2147483647;
// Components times dimensions from here on would need more bytes than a
// pointer can address.
constexpr std::uint64_t addressable_elements = std::uint64_t{1} << 61;

// Type names the reader puts into its errors; the length texts go to `invalid_length` when an
// array form ends before a required element.
constexpr std::string_view definition_name = "struct ModelDefinition";
constexpr std::string_view stream_name = "struct StreamDefinition";
constexpr std::string_view constraint_name = "struct DurationConstraint";
constexpr std::string_view definition_length = "struct ModelDefinition with 3 elements";
constexpr std::string_view stream_length = "struct StreamDefinition with 4 elements";
constexpr std::string_view constraint_length = "struct DurationConstraint with 3 elements";

// Reads a member that may be null (then absent).
bool read_optional_i32(json::Reader& reader, std::optional<std::int32_t>& out) {
  // A failed read passes the reader's error on; null resets `out`, so a null member reads the same
  // as an absent one.
  switch (reader.null_or_value()) {
    case json::Reader::Next::failed: return false;
    case json::Reader::Next::null: out.reset(); return true;
    case json::Reader::Next::value: break;
  }
  std::int32_t value = 0;
  if (!reader.i32(value)) return false;
  out = value;
  return true;
}

// Members a definition does not name are read, so that the text must still
// be well-formed, and dropped.
bool skip_member(json::Reader& reader) {
  json::Value ignored;
  return reader.value(ignored);
}

// The next element of an array form, or the length error when the array
// ends before a required one.
bool required_element(json::Reader& reader, json::Reader::Sequence& sequence, std::size_t index,
                      std::string_view expected) {
  // `index` is the position reported as missing, so an array ending after two of three required
  // elements names element 2.
  bool more = false;
  if (!reader.element(sequence, more)) return false;
  if (!more) return reader.invalid_length(index, expected);
  return true;
}

bool read_constraint(json::Reader& reader, DurationConstraint& out) {
  // One flag per member: a second occurrence of a key fails with `duplicate_field` instead of
  // overwriting the first.
  bool has_index = false, has_floor = false, has_ceil = false;
  return reader.object_or_array(
      constraint_name,
      [&](const std::string& key) {
        if (key == "index") {
          if (has_index) return reader.duplicate_field("index");
          has_index = true;
          return reader.u64(out.index);
        }
        if (key == "floor") {
          if (has_floor) return reader.duplicate_field("floor");
          has_floor = true;
          return read_optional_i32(reader, out.floor);
        }
        if (key == "ceil") {
          if (has_ceil) return reader.duplicate_field("ceil");
          has_ceil = true;
          return read_optional_i32(reader, out.ceil);
        }
        return skip_member(reader);
      },
      [&] { return has_index || reader.missing_field("index"); },
      [&](json::Reader::Sequence& sequence) {
        if (!required_element(reader, sequence, 0, constraint_length) || !reader.u64(out.index)) return false;
        // Array form [index, floor?, ceil?]: the loop stops at the first absent element, so [3]
        // sets only the index and [3, null] also resets the floor.
        for (auto* limit : {&out.floor, &out.ceil}) {
          bool more = false;
          if (!reader.element(sequence, more)) return false;
          if (!more) return true;
          if (!read_optional_i32(reader, *limit)) return false;
        }
        return true;
      });
}

bool read_stream(json::Reader& reader, StreamDefinition& out) {
  // `nstate` and `ndim` are required; `nmix` and `weight` keep their defaults when absent, in
  // either form.
  bool has_nstate = false, has_ndim = false, has_nmix = false, has_weight = false;
  return reader.object_or_array(
      stream_name,
      [&](const std::string& key) {
        if (key == "nstate") {
          if (has_nstate) return reader.duplicate_field("nstate");
          has_nstate = true;
          return reader.u64(out.nstate);
        }
        if (key == "ndim") {
          if (has_ndim) return reader.duplicate_field("ndim");
          has_ndim = true;
          return reader.u64(out.ndim);
        }
        if (key == "nmix") {
          if (has_nmix) return reader.duplicate_field("nmix");
          has_nmix = true;
          return reader.u64(out.nmix);
        }
        if (key == "weight") {
          if (has_weight) return reader.duplicate_field("weight");
          has_weight = true;
          return reader.f32(out.weight);
        }
        return skip_member(reader);
      },
      [&] {
        if (!has_nstate) return reader.missing_field("nstate");
        if (!has_ndim) return reader.missing_field("ndim");
        return true;
      },
      [&](json::Reader::Sequence& sequence) {
        if (!required_element(reader, sequence, 0, stream_length) || !reader.u64(out.nstate)) return false;
        if (!required_element(reader, sequence, 1, stream_length) || !reader.u64(out.ndim)) return false;
        // Array form [nstate, ndim, nmix?, weight?], each optional element readable only when the
        // one before it is present.
        bool more = false;
        if (!reader.element(sequence, more)) return false;
        if (!more) return true;
        if (!reader.u64(out.nmix)) return false;
        if (!reader.element(sequence, more)) return false;
        if (!more) return true;
        return reader.f32(out.weight);
      });
}

bool read_streams(json::Reader& reader, std::vector<StreamDefinition>& out) {
  // Cleared first so the vector holds exactly the elements read; each element is appended before
  // it is read, so a failure leaves a partial last element behind the failing result.
  out.clear();
  return reader.sequence("a sequence", [&](json::Reader& r) {
    out.emplace_back();
    return read_stream(r, out.back());
  });
}

bool read_constraints(json::Reader& reader, std::vector<DurationConstraint>& out) {
  out.clear();
  return reader.sequence("a sequence", [&](json::Reader& r) {
    out.emplace_back();
    return read_constraint(r, out.back());
  });
}

bool read_definition(json::Reader& reader, ModelDefinition& out) {
  bool has_ndurstate = false, has_streamdef = false, has_dur_attr = false;
  return reader.object_or_array(
      definition_name,
      [&](const std::string& key) {
        if (key == "ndurstate") {
          if (has_ndurstate) return reader.duplicate_field("ndurstate");
          has_ndurstate = true;
          return reader.u64(out.ndurstate);
        }
        if (key == "streamdef") {
          if (has_streamdef) return reader.duplicate_field("streamdef");
          has_streamdef = true;
          return read_streams(reader, out.streamdef);
        }
        if (key == "dur_attr") {
          if (has_dur_attr) return reader.duplicate_field("dur_attr");
          has_dur_attr = true;
          return read_constraints(reader, out.dur_attr);
        }
        return skip_member(reader);
      },
      [&] {
        if (!has_ndurstate) return reader.missing_field("ndurstate");
        if (!has_streamdef) return reader.missing_field("streamdef");
        return true;
      },
      [&](json::Reader::Sequence& sequence) {
        if (!required_element(reader, sequence, 0, definition_length) || !reader.u64(out.ndurstate)) return false;
        // In the array form the stream list is element 1 and required; the constraint list is an
        // optional element 2.
        if (!required_element(reader, sequence, 1, definition_length) || !read_streams(reader, out.streamdef)) {
          return false;
        }
        bool more = false;
        if (!reader.element(sequence, more)) return false;
        if (!more) return true;
        return read_constraints(reader, out.dur_attr);
      });
}

void write_stream(std::string& out, const StreamDefinition& stream) {
  out += "{\"nstate\":";
  json::write_u64(out, stream.nstate);
  out += ",\"ndim\":";
  json::write_u64(out, stream.ndim);
  out += ",\"nmix\":";
  json::write_u64(out, stream.nmix);
  out += ",\"weight\":";
  json::write_f32(out, stream.weight);
  out += "}";
}

void write_constraint(std::string& out, const DurationConstraint& constraint) {
  out += "{\"index\":";
  json::write_u64(out, constraint.index);
  // An unset limit is left out, which reads back as absent; a set one is written through the
  // 64-bit writer from its 32-bit value.
  if (constraint.floor) {
    out += ",\"floor\":";
    json::write_i64(out, *constraint.floor);
  }
  if (constraint.ceil) {
    out += ",\"ceil\":";
    json::write_i64(out, *constraint.ceil);
  }
  out += "}";
}

// Bytes that `nstate` mixtures of `nmix` components over `ndim` dimensions
// occupy, including each mixture's own record.
long double stream_bytes(const StreamDefinition& stream) {
  // Computed in long double so the product of two 64-bit counts cannot wrap. Example: nmix 2, ndim
  // 3 gives 6 elements and 4 * (2 + 18) = 80 bytes per mixture besides its record.
  const long double elements = static_cast<long double>(stream.nmix) * stream.ndim;
  const long double per_mixture =
      sizeof(hsmm::GaussianMixtureParameters) + sizeof(float) * (stream.nmix + 3 * elements);
  return static_cast<long double>(stream.nstate) * per_mixture;
}

Result<hsmm::StreamParameters, ModelError> build_stream(const StreamDefinition& stream) {
  // The checks run in this order, and the first failing one decides the error text.
  if (stream.nstate == 0 || stream.nstate > legacy_limit) {
    return fail(ModelError{"emission state count must be positive and fit i32"});
  }
  if (!std::isfinite(stream.weight) || stream.weight < 0.0f) {
    return fail(ModelError{"stream weight must be finite and nonnegative"});
  }
  if (stream.nmix == 0 || stream.ndim == 0) return fail(ModelError{"mixture count and dimensions must be positive"});
  if (stream.nmix > legacy_limit || stream.ndim > legacy_limit) {
    return fail(ModelError{"dimensions exceed the legacy format"});
  }
  // Both factors are at most 2^31 - 1 after the check above, so the 64-bit product stays below
  // 2^62 and the comparison with 2^61 sees its true value.
  if (stream.nmix * stream.ndim >= addressable_elements || !fits_in_memory(stream_bytes(stream), 1)) {
    return fail(ModelError{"parameter allocation exceeds addressable memory"});
  }
  auto mixture = hsmm::GaussianMixtureParameters::create(stream.nmix, stream.ndim);
  // A refusal from `create` is passed on with its own text.
  if (!mixture) return fail(mixture.error());
  hsmm::StreamParameters built;
  built.weight = stream.weight;
  // Every emission state of the stream receives a copy of the same freshly created mixture.
  built.emissions.assign(stream.nstate, *mixture);
  return built;
}

}  // namespace

std::string ModelDefinition::serialize() const {
  std::string out;
  out.reserve(json::initial_output_bytes);
  out += "{\"ndurstate\":";
  json::write_u64(out, ndurstate);
  out += ",\"streamdef\":[";
  for (std::size_t i = 0; i < streamdef.size(); ++i) {
    if (i > 0) out += ",";
    write_stream(out, streamdef[i]);
  }
  out += "],\"dur_attr\":[";
  for (std::size_t i = 0; i < dur_attr.size(); ++i) {
    if (i > 0) out += ",";
    write_constraint(out, dur_attr[i]);
  }
  out += "]}";
  return out;
}

Result<ModelDefinition, json::Error> ModelDefinition::deserialize(std::string_view text) {
  // `read_document` runs `read_definition` over the whole text and reports the reader's error
  // otherwise.
  return json::read_document<ModelDefinition>(text, read_definition);
}

Result<hsmm::ModelParameters, ModelError> ModelDefinition::build() const {
  // All definition-level checks come before any allocation, so an invalid definition fails without
  // building streams.
  if (ndurstate == 0 || ndurstate > legacy_limit) {
    return fail(ModelError{"duration state count must be positive and fit i32"});
  }
  if (streamdef.empty()) return fail(ModelError{"model requires at least one stream"});
  for (const auto& constraint : dur_attr) {
    // Every index must be below `ndurstate`; the assignment loop further down indexes
    // `model.durations` with it unchecked.
    if (constraint.index >= ndurstate) return fail(ModelError{"duration constraint index is out of range"});
    // Limits are compared only when both are set and positive: floor 5 with ceil 3 fails, floor 5
    // with ceil 0 passes. Several constraints may share an index.
    if (constraint.floor && constraint.ceil && *constraint.floor > 0 && *constraint.ceil > 0 &&
        *constraint.ceil < *constraint.floor) {
      return fail(ModelError{"duration minimum exceeds maximum"});
    }
  }
  // The sizes were checked against the machine's memory; an allocator that
  // still refuses is reported the same way rather than ending the process.
  try {
    hsmm::ModelParameters model;
    model.streams.reserve(streamdef.size());
    for (const auto& stream : streamdef) {
      auto built = build_stream(stream);
      if (!built) return fail(built.error());
      model.streams.push_back(std::move(*built));
    }
    // The duration array is sized against memory only after all streams are built, so a stream
    // error is reported first.
    if (!fits_in_memory(static_cast<long double>(ndurstate), sizeof(hsmm::DurationParameters))) {
      return fail(ModelError{"parameter allocation exceeds addressable memory"});
    }
    // Every duration state starts from the same default record; constraints then override only
    // `minimum` and `maximum`.
    model.durations.assign(ndurstate, hsmm::DurationParameters{0.0f, 0.0f, -1, -1, -1, 0.0f});
    // Constraints apply in list order, so for a repeated index the later one's set limits win.
    for (const auto& constraint : dur_attr) {
      auto& duration = model.durations[constraint.index];
      if (constraint.floor) duration.minimum = *constraint.floor;
      if (constraint.ceil) duration.maximum = *constraint.ceil;
    }
    return model;
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"parameter allocation exceeds addressable memory"});
  } catch (const std::length_error&) {
    return fail(ModelError{"parameter allocation exceeds addressable memory"});
  }
}

}  // namespace talvo::toolkit::definition
