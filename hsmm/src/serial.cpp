/*
 * Encodes models, observation dumps and segmentation dumps as MessagePack, and decodes models. The
 * writer pieces append markers and big-endian payloads to a caller's buffer, with Rollback
 * truncating the buffer on any failed write so it grows all or nothing. The Decoder walks a byte
 * span with a read position and an array-entry budget: each array header it reads is charged to
 * that budget, and reservations are capped by the bytes still unread. write_model and the model
 * readers run the model's validate check, before writing or after decoding. The readers differ
 * only in whether bytes after the model are allowed.
 */
#include "hsmm/src/serial.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>

namespace talvo::hsmm::serial {
namespace {

constexpr std::uint64_t ARRAY_LIMIT = 4294967295;  // longest array the 32-bit header can declare

// MessagePack markers used here.
constexpr std::uint8_t FIXARRAY = 0x90;
constexpr std::uint8_t ARRAY16 = 0xdc;
constexpr std::uint8_t ARRAY32 = 0xdd;
constexpr std::uint8_t FLOAT32 = 0xca;
constexpr std::uint8_t UINT8 = 0xcc;
constexpr std::uint8_t UINT16 = 0xcd;
constexpr std::uint8_t UINT32 = 0xce;
constexpr std::uint8_t UINT64 = 0xcf;
constexpr std::uint8_t INT8 = 0xd0;
constexpr std::uint8_t INT16 = 0xd1;
constexpr std::uint8_t INT32 = 0xd2;
constexpr std::uint8_t INT64 = 0xd3;

// Shortest encodings of the elements, used to bound reservations by the input
// (a stream: header, weight, empty emissions; a mixture: header, K, D, weights
// header, one weight, parameters header, two floats; a duration: header, three
// floats, three one-byte integers).
constexpr std::size_t FLOAT_BYTES = 5;
// Worked from the shortest forms: a stream is 1 header + 5 weight + 1 empty array = 7; a mixture
// is 1 + 1 + 1 + 1 + 5 + 1 + 10 = 20; a duration is 1 + 3 x 5 floats + 3 one-byte integers = 19.
constexpr std::size_t MIN_STREAM_BYTES = 7;
constexpr std::size_t MIN_MIXTURE_BYTES = 20;
constexpr std::size_t MIN_DURATION_BYTES = 19;

IoError invalid_data(const char* text) { return IoError::invalid_data(text); }

IoError marker_missing() { return invalid_data("failed to read MessagePack marker"); }
IoError data_missing() { return invalid_data("failed to read MessagePack data"); }
IoError type_mismatch() { return invalid_data("the type decoded isn't match with the expected one"); }
IoError out_of_range() { return invalid_data("out of range integral type conversion attempted"); }
IoError not_positive() { return invalid_data("mixture count and dimensions must be positive"); }

IoError length_mismatch(std::uint64_t expected, std::uint64_t found) {
  return IoError::invalid_data("expected array length " + std::to_string(expected) + ", found " +
                               std::to_string(found));
}

// Emits only the low `width` bytes of value, most significant first, since `i` counts down from
// width - 1 to 0; e.g. 0x1234 with width 2 gives 0x12 then 0x34. Higher bytes are dropped
// silently.
void big_endian_bytes(Buffer& buffer, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Restores the buffer to its length at construction unless committed: writers
// append all or nothing.
class Rollback {
 public:
  // Records the length on entry; any early return before commit() makes the destructor cut the
  // buffer back to it. Copying is deleted because two copies would each restore the length.
  explicit Rollback(Buffer& buffer) : buffer_(buffer), size_(buffer.size()) {}
  ~Rollback() {
    if (!committed_) buffer_.resize(size_);
  }
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  void commit() { committed_ = true; }

 private:
  Buffer& buffer_;
  std::size_t size_;
  bool committed_ = false;
};

// Holds no Rollback of its own; write_stream's guard undoes a partial mixture. Each element writes
// mean, variance and, in the current schema only, its floor, interleaved, so the parameter header
// counts 2 or 3 per element. It reads variances and floors at every index of means, relying on the
// mixture check to have sized them alike.
Result<void, IoError> write_mixture(Buffer& buffer, const GaussianMixtureParameters& mixture, bool historical) {
  buffer.push_back(FIXARRAY | 4);
  // The mixture check has bounded both counts by 2^31 - 1.
  integer(buffer, static_cast<std::int32_t>(mixture.weights.size()));
  integer(buffer, static_cast<std::int32_t>(mixture.dimensions));
  if (auto header = array(buffer, mixture.weights.size()); !header) return header;
  for (const float w : mixture.weights) float32(buffer, w);
  const std::uint64_t elements = mixture.means.size();
  if (auto header = array(buffer, elements * (historical ? 2 : 3)); !header) return header;
  for (std::size_t i = 0; i < elements; ++i) {
    float32(buffer, mixture.means[i]);
    float32(buffer, mixture.variances[i]);
    if (!historical) float32(buffer, mixture.variance_floors[i]);
  }
  return {};
}

// Only emission floors are inspected; write_duration stores the duration floor in both schemas, so
// it never blocks the historical encoding.
bool has_nonzero_floor(const ModelParameters& model) {
  for (const auto& stream : model.streams) {
    for (const auto& mixture : stream.emissions) {
      // NaN compares unequal and so counts as nonzero; -0.0 equals zero.
      for (const float floor : mixture.variance_floors) {
        if (!(floor == 0.0f)) return true;
      }
    }
  }
  return false;
}

}  // namespace

// --- writer pieces ---------------------------------------------------------

Result<void, IoError> array(Buffer& buffer, std::uint64_t n) {
  // Checked before any byte is written, so a failure leaves the buffer as it was. Sizes map to
  // forms as follows: 0 to 15 entries take one fixarray byte, up to 65535 take 0xdc plus two bytes
  // (20 gives 0xdc 0x00 0x14), and larger counts take 0xdd plus four.
  if (n > ARRAY_LIMIT) return fail(invalid_data("array exceeds MessagePack limits"));
  if (n < 16) {
    buffer.push_back(static_cast<std::uint8_t>(FIXARRAY | n));
  } else if (n <= 65535) {
    buffer.push_back(ARRAY16);
    big_endian_bytes(buffer, n, 2);
  } else {
    buffer.push_back(ARRAY32);
    big_endian_bytes(buffer, n, 4);
  }
  return {};
}

void float32(Buffer& buffer, float x) {
  buffer.push_back(FLOAT32);
  // The raw bit pattern is written, so -0.0 and NaN payloads survive the round trip unchanged.
  big_endian_bytes(buffer, std::bit_cast<std::uint32_t>(x), 4);
}

void integer(Buffer& buffer, std::int32_t value) {
  // Nonnegative values use the unsigned forms and never the signed ones: 0 to 127 as one byte, 200
  // as 0xcc 0xc8, 300 as 0xcd 0x01 0x2c. The 64-bit forms are never produced.
  if (value >= 0) {
    const auto v = static_cast<std::uint32_t>(value);
    if (v <= 127) {
      buffer.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 255) {
      buffer.push_back(UINT8);
      big_endian_bytes(buffer, v, 1);
    } else if (v <= 65535) {
      buffer.push_back(UINT16);
      big_endian_bytes(buffer, v, 2);
    } else {
      buffer.push_back(UINT32);
      big_endian_bytes(buffer, v, 4);
    }
    return;
  }
  // Negative forms carry the two's complement of the value.
  const auto pattern = static_cast<std::uint32_t>(value);
  // From -32 to -1 the single byte is the low byte of the two's complement (-5 gives 0xfb), which
  // MessagePack reads as a negative fixint. The wider forms keep only the low 1, 2 or 4 bytes of
  // the pattern.
  if (value >= -32) {
    buffer.push_back(static_cast<std::uint8_t>(pattern));
  } else if (value >= -128) {
    buffer.push_back(INT8);
    big_endian_bytes(buffer, pattern, 1);
  } else if (value >= -32768) {
    buffer.push_back(INT16);
    big_endian_bytes(buffer, pattern, 2);
  } else {
    buffer.push_back(INT32);
    big_endian_bytes(buffer, pattern, 4);
  }
}

Result<void, IoError> integers(Buffer& buffer, std::span<const std::int32_t> values) {
  if (auto header = array(buffer, values.size()); !header) return header;
  for (const std::int32_t v : values) integer(buffer, v);
  return {};
}

Result<void, IoError> write_stream(Buffer& buffer, const StreamParameters& stream, bool historical) {
  // The guard removes the whole partial stream when a mixture's array header fails partway through
  // the emissions.
  Rollback rollback(buffer);
  buffer.push_back(FIXARRAY | 2);
  float32(buffer, stream.weight);
  if (auto header = array(buffer, stream.emissions.size()); !header) return header;
  for (const auto& mixture : stream.emissions) {
    if (auto written = write_mixture(buffer, mixture, historical); !written) return written;
  }
  rollback.commit();
  return {};
}

void write_duration(Buffer& buffer, const DurationParameters& duration) {
  // The six values go in the order that Decoder::duration reads them back: mean, variance,
  // minimum, maximum, fixed mean, floor.
  buffer.push_back(FIXARRAY | 6);
  float32(buffer, duration.mean);
  float32(buffer, duration.variance);
  integer(buffer, duration.minimum);
  integer(buffer, duration.maximum);
  integer(buffer, duration.fixed_mean);
  float32(buffer, duration.variance_floor);
}

IoError codec(const ModelError& error) { return IoError::invalid_data(error.display()); }

// --- reader ----------------------------------------------------------------

Result<std::uint8_t, IoError> Decoder::marker() {
  // An exhausted input fails here, so every read that follows a marker runs with the position
  // still inside the span.
  if (position_ >= bytes_.size()) return fail(marker_missing());
  return bytes_[position_++];
}

Result<std::uint64_t, IoError> Decoder::big_endian(std::size_t width) {
  // position_ never exceeds the span's size, so this subtraction cannot wrap; it reads at most 8
  // bytes, which fits the 64-bit value.
  if (bytes_.size() - position_ < width) return fail(data_missing());
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[position_++];
  return value;
}

// Assumes bytes_each is nonzero. For example, with 100 bytes left, a declared count of 1000 and 5
// bytes each, it reserves 20; the loop still reads all the declared items, and a short input then
// fails on a missing marker.
std::size_t Decoder::plausible(std::uint64_t count, std::size_t bytes_each) const {
  const std::uint64_t fits = (bytes_.size() - position_) / bytes_each;
  return static_cast<std::size_t>(std::min(count, fits));
}

Result<std::size_t, IoError> Decoder::array() {
  auto m = marker();
  if (!m) return fail(m.error());
  std::uint64_t n = 0;
  // The high-nibble test accepts 0x90 to 0x9f, with the low nibble as the count.
  if ((*m & 0xf0) == FIXARRAY) {
    n = *m & 0x0f;
  } else if (*m == ARRAY16 || *m == ARRAY32) {
    auto length = big_endian(*m == ARRAY16 ? 2 : 4);
    if (!length) return fail(length.error());
    n = *length;
  } else {
    return fail(type_mismatch());
  }
  // Charged before the caller compares it with anything or reserves for it.
  if (n > remaining_) return fail(invalid_data("model exceeds the array-entry decoding limit"));
  // The budget is shared by every array in one decode, so the sum of all declared lengths cannot
  // pass max_array_entries. An empty array costs nothing.
  remaining_ -= static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

Result<float, IoError> Decoder::float32() {
  auto m = marker();
  if (!m) return fail(m.error());
  // Only float32 is accepted; a float64 or an integer where a float is expected is a type
  // mismatch, not a conversion.
  if (*m != FLOAT32) return fail(type_mismatch());
  auto pattern = big_endian(4);
  if (!pattern) return fail(pattern.error());
  return std::bit_cast<float>(static_cast<std::uint32_t>(*pattern));
}

Result<std::int32_t, IoError> Decoder::integer() {
  auto m = marker();
  if (!m) return fail(m.error());
  const std::uint8_t marker = *m;
  // Positive fixints are 0x00 to 0x7f, and negative fixints 0xe0 to 0xff become -32 to -1 through
  // the int8 cast.
  if (marker <= 0x7f) return static_cast<std::int32_t>(marker);
  if (marker >= 0xe0) return static_cast<std::int32_t>(static_cast<std::int8_t>(marker));

  std::size_t width = 0;
  bool is_signed = false;
  switch (marker) {
    case UINT8: width = 1; break;
    case UINT16: width = 2; break;
    case UINT32: width = 4; break;
    case UINT64: width = 8; break;
    case INT8: width = 1; is_signed = true; break;
    case INT16: width = 2; is_signed = true; break;
    case INT32: width = 4; is_signed = true; break;
    case INT64: width = 8; is_signed = true; break;
    default: return fail(type_mismatch());
  }
  auto raw = big_endian(width);
  if (!raw) return fail(raw.error());
  constexpr auto low = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
  constexpr auto high = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
  if (!is_signed) {
    // Unsigned forms above 2^31 - 1, such as uint32 0x80000000, are rejected rather than wrapped.
    if (*raw > static_cast<std::uint64_t>(high)) return fail(out_of_range());
    return static_cast<std::int32_t>(*raw);
  }
  // Sign-extend the big-endian two's complement of `width` bytes.
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  // Shifting the value to the top and back arithmetically copies its sign bit down; for width 1
  // the shift is 56, so 0xff becomes -1. Width 8 shifts by zero, and only the range test below
  // limits int64 values.
  const std::int64_t value = static_cast<std::int64_t>(*raw << shift) >> shift;
  if (value < low || value > high) return fail(out_of_range());
  return static_cast<std::int32_t>(value);
}

Result<void, IoError> Decoder::expect_array(std::size_t expected) {
  // The length is charged to the budget before it is compared, so a mismatched array still
  // consumes budget.
  auto n = array();
  if (!n) return fail(n.error());
  if (*n != expected) return fail(length_mismatch(expected, *n));
  return {};
}

Result<GaussianMixtureParameters, IoError> Decoder::mixture() {
  if (auto header = expect_array(4); !header) return fail(header.error());
  auto components = integer();
  if (!components) return fail(components.error());
  // Both counts must be at least 1, which bounds k and d to [1, 2^31 - 1] and makes the element
  // product nonzero.
  if (*components < 1) return fail(not_positive());
  auto dimensions = integer();
  if (!dimensions) return fail(dimensions.error());
  if (*dimensions < 1) return fail(not_positive());
  const auto k = static_cast<std::size_t>(*components);
  const auto d = static_cast<std::size_t>(*dimensions);

  GaussianMixtureParameters mixture;
  mixture.dimensions = d;
  if (auto header = expect_array(k); !header) return fail(header.error());
  mixture.weights.reserve(plausible(k, FLOAT_BYTES));
  for (std::size_t i = 0; i < k; ++i) {
    auto w = float32();
    if (!w) return fail(w.error());
    mixture.weights.push_back(*w);
  }

  // Both counts are below 2^31, so these products fit 64 bits.
  const std::uint64_t elements = static_cast<std::uint64_t>(k) * d;
  auto n = array();
  if (!n) return fail(n.error());
  bool historical = false;
  // The array length alone picks the schema. Since elements >= 1, the two lengths never coincide;
  // for 2 components of 3 dimensions, 18 means current and 12 means historical, and any other
  // length fails.
  if (*n == 3 * elements) {
    historical = false;
  } else if (*n == 2 * elements) {
    historical = true;
  } else {
    return fail(invalid_data("parameter array matches neither historical nor current schema"));
  }
  // Here `elements` is at most the charged length, itself within the budget.
  const std::size_t per_element = historical ? 2 : 3;
  // Bytes per element are 10 in the historical schema and 15 in the current one. Floors are
  // reserved in both schemas, because the historical one fills them with zeros.
  const std::size_t reserve = plausible(elements, FLOAT_BYTES * per_element);
  mixture.means.reserve(reserve);
  mixture.variances.reserve(reserve);
  mixture.variance_floors.reserve(reserve);
  for (std::uint64_t i = 0; i < elements; ++i) {
    auto mean = float32();
    if (!mean) return fail(mean.error());
    auto variance = float32();
    if (!variance) return fail(variance.error());
    float floor = 0.0f;
    if (!historical) {
      auto stored = float32();
      if (!stored) return fail(stored.error());
      floor = *stored;
    }
    mixture.means.push_back(*mean);
    mixture.variances.push_back(*variance);
    mixture.variance_floors.push_back(floor);
  }
  return mixture;
}

Result<DurationParameters, IoError> Decoder::duration() {
  // The values are returned as stored, with no range or consistency check; the model check in the
  // readers judges them.
  if (auto header = expect_array(6); !header) return fail(header.error());
  auto mean = float32();
  if (!mean) return fail(mean.error());
  auto variance = float32();
  if (!variance) return fail(variance.error());
  auto minimum = integer();
  if (!minimum) return fail(minimum.error());
  auto maximum = integer();
  if (!maximum) return fail(maximum.error());
  auto fixed_mean = integer();
  if (!fixed_mean) return fail(fixed_mean.error());
  auto floor = float32();
  if (!floor) return fail(floor.error());
  return DurationParameters{*mean, *variance, *minimum, *maximum, *fixed_mean, *floor};
}

Result<ModelParameters, IoError> Decoder::model() {
  // The model is a two-entry array, the streams and then the durations, and each stream is itself
  // a two-entry array of weight and emissions. Any failure returns at once, and the partly built
  // model is dropped.
  if (auto header = expect_array(2); !header) return fail(header.error());
  ModelParameters model;

  auto stream_count = array();
  if (!stream_count) return fail(stream_count.error());
  model.streams.reserve(plausible(*stream_count, MIN_STREAM_BYTES));
  for (std::size_t s = 0; s < *stream_count; ++s) {
    if (auto header = expect_array(2); !header) return fail(header.error());
    StreamParameters stream;
    auto weight = float32();
    if (!weight) return fail(weight.error());
    stream.weight = *weight;
    auto emission_count = array();
    if (!emission_count) return fail(emission_count.error());
    stream.emissions.reserve(plausible(*emission_count, MIN_MIXTURE_BYTES));
    for (std::size_t e = 0; e < *emission_count; ++e) {
      auto mixture = this->mixture();
      if (!mixture) return fail(mixture.error());
      stream.emissions.push_back(std::move(*mixture));
    }
    model.streams.push_back(std::move(stream));
  }

  auto duration_count = array();
  if (!duration_count) return fail(duration_count.error());
  model.durations.reserve(plausible(*duration_count, MIN_DURATION_BYTES));
  for (std::size_t i = 0; i < *duration_count; ++i) {
    auto duration = this->duration();
    if (!duration) return fail(duration.error());
    model.durations.push_back(*duration);
  }
  return model;
}

// --- whole models ----------------------------------------------------------

Result<Buffer, IoError> write_model(const ModelParameters& model, std::uint32_t encoding) {
  // Code 0 selects the current schema and 1 the historical one. The model check and the floor test
  // both run before the buffer exists, so a rejected model writes nothing.
  if (encoding > 1) return fail(IoError::invalid_input("invalid model encoding"));
  const bool historical = encoding == 1;
  if (auto checked = model.validate(); !checked) return fail(IoError::invalid_input(checked.error().display()));
  if (historical && has_nonzero_floor(model)) {
    return fail(IoError::invalid_input("historical schema cannot represent nonzero variance floors"));
  }
  Buffer buffer;
  buffer.push_back(FIXARRAY | 2);
  if (auto header = array(buffer, model.streams.size()); !header) return fail(header.error());
  for (const auto& stream : model.streams) {
    if (auto written = write_stream(buffer, stream, historical); !written) return fail(written.error());
  }
  if (auto header = array(buffer, model.durations.size()); !header) return fail(header.error());
  for (const auto& duration : model.durations) write_duration(buffer, duration);
  return buffer;
}

Result<DecodedModel, IoError> read_model_prefix(std::span<const std::uint8_t> bytes, std::size_t max_array_entries) {
  // Only the model's own bytes are consumed; the returned position lets the caller read whatever
  // follows.
  Decoder decoder(bytes, max_array_entries);
  auto model = decoder.model();
  if (!model) return fail(model.error());
  // The decoder only yields well-shaped mixtures; the check guards that promise.
  if (auto checked = model->validate(); !checked) return fail(codec(checked.error()));
  return DecodedModel{std::move(*model), decoder.position()};
}

Result<ModelParameters, IoError> read_model(std::span<const std::uint8_t> bytes, std::size_t max_array_entries) {
  Decoder decoder(bytes, max_array_entries);
  auto model = decoder.model();
  if (!model) return fail(model.error());
  // Trailing bytes are tested before the model check, so an input that is both padded and invalid
  // reports the trailing data.
  if (decoder.position() != bytes.size()) return fail(invalid_data("trailing data after object"));
  if (auto checked = model->validate(); !checked) return fail(codec(checked.error()));
  return std::move(*model);
}

// --- dumps -----------------------------------------------------------------

Result<void, IoError> write_to(const ObservationData& observation, Buffer& buffer) {
  if (auto checked = observation.validate(); !checked) {
    return fail(IoError::invalid_input(checked.error().display()));
  }
  // The guard is set only after the check passes, so a rejected observation never touches the
  // buffer.
  Rollback rollback(buffer);
  buffer.push_back(FIXARRAY | 3);
  // The check has bounded the frame count and every dimension by 2^31 - 1.
  integer(buffer, static_cast<std::int32_t>(observation.frames));
  // The stream count heads two arrays: first the per-stream dimensions, then the per-stream value
  // lists.
  if (auto header = array(buffer, observation.streams.size()); !header) return header;
  for (const auto& stream : observation.streams) integer(buffer, static_cast<std::int32_t>(stream.dimensions));
  if (auto header = array(buffer, observation.streams.size()); !header) return header;
  for (const auto& stream : observation.streams) {
    if (auto header = array(buffer, stream.values.size()); !header) return header;
    for (const float v : stream.values) float32(buffer, v);
  }
  rollback.commit();
  return {};
}

Result<void, IoError> write_to(const SegmentationData& segmentation, Buffer& buffer) {
  if (auto checked = segmentation.validate(); !checked) {
    return fail(IoError::invalid_input(checked.error().display()));
  }
  Rollback rollback(buffer);
  // The record is four arrays: boundaries, duration states, output states per stream, and outgoing
  // jumps per segment.
  buffer.push_back(FIXARRAY | 4);
  if (auto written = integers(buffer, segmentation.boundaries); !written) return written;
  if (auto written = integers(buffer, segmentation.duration_states); !written) return written;
  if (auto header = array(buffer, segmentation.output_states.size()); !header) return header;
  for (const auto& states : segmentation.output_states) {
    if (auto written = integers(buffer, states); !written) return written;
  }
  if (auto header = array(buffer, segmentation.outgoing.size()); !header) return header;
  for (const auto& jumps : segmentation.outgoing) {
    // Each segment's jumps are flattened into alternating delta and probability entries, so 3
    // jumps give a header of 6. The count is widened to 64 bits before doubling, so it cannot
    // overflow.
    if (auto header = array(buffer, std::uint64_t{2} * jumps.size()); !header) return header;
    for (const auto& jump : jumps) {
      integer(buffer, jump.delta);
      float32(buffer, jump.probability);
    }
  }
  rollback.commit();
  return {};
}

}  // namespace talvo::hsmm::serial
