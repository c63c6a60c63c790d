// The model file and the observation and segmentation dumps, in MessagePack.
//
// The model file has no magic number and no version field. It comes in two
// schemas that differ only in a mixture's parameter array: the current one
// (encoding code 0) stores mean, variance and variance floor per element, the
// historical one (code 1) mean and variance only. A writer uses one schema
// for the whole model; the reader decides per mixture from the array length.
//
// We write MessagePack ourselves rather than through a general library: the
// format demands every float as float32 (a general writer may shorten 1.0 to
// an integer) and integers in their smallest signed form. Reading goes one
// marker at a time under an array-entry budget: every array header is charged
// against the budget as soon as it is read, before anything is reserved for
// it, so a hostile length can never make the decoder claim memory.
//
// Every failure is an IoError: invalid input for a model or record that fails
// its check and for nonzero floors in the historical schema, invalid data for
// bad bytes, a budget overrun or an array longer than 2^32 - 1 entries.
// Writers append to the caller's buffer all or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"

namespace talvo::hsmm::serial {

using Buffer = std::vector<std::uint8_t>;

// The array-entry budget of reads that are not given one.
inline constexpr std::size_t DEFAULT_ARRAY_ENTRY_BUDGET = 16777216;

// --- writer pieces ---------------------------------------------------------

// Array header for n entries in its smallest form; 2^32 or more entries fail
// with "array exceeds MessagePack limits" and write nothing.
[[nodiscard]] Result<void, IoError> array(Buffer& buffer, std::uint64_t n);
// 0xca and the big-endian bit pattern.
void float32(Buffer& buffer, float x);
// A signed integer in its smallest MessagePack form.
void integer(Buffer& buffer, std::int32_t value);
// An array header for the list's length, then each value as `integer`.
[[nodiscard]] Result<void, IoError> integers(Buffer& buffer, std::span<const std::int32_t> values);
// One stream element: weight, then its mixtures in the chosen schema. The
// mixtures must have passed their check.
[[nodiscard]] Result<void, IoError> write_stream(Buffer& buffer, const StreamParameters& stream, bool historical);
// One duration element of six values.
void write_duration(Buffer& buffer, const DurationParameters& duration);

// A ModelError as an invalid-data error carrying its text.
IoError codec(const ModelError& error);

// --- reader ----------------------------------------------------------------

// Reads from the front of a byte span under an array-entry budget; `position`
// tells how many bytes were consumed.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, std::size_t max_array_entries)
      : bytes_(bytes), remaining_(max_array_entries) {}

  // An array header (fixarray, 0xdc or 0xdd), charged to the budget.
  [[nodiscard]] Result<std::size_t, IoError> array();
  // A float32 (its own marker only).
  [[nodiscard]] Result<float, IoError> float32();
  // Any integer form whose value fits a signed 32-bit integer.
  [[nodiscard]] Result<std::int32_t, IoError> integer();
  // One model element; values are taken as stored, only the shape is checked.
  [[nodiscard]] Result<ModelParameters, IoError> model();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return remaining_; }

 private:
  Result<std::uint8_t, IoError> marker();
  Result<std::uint64_t, IoError> big_endian(std::size_t width);
  Result<void, IoError> expect_array(std::size_t expected);
  Result<GaussianMixtureParameters, IoError> mixture();
  Result<DurationParameters, IoError> duration();
  // How many of `count` items could still follow, each at least
  // `bytes_each` long: reservations never exceed what the input can hold.
  std::size_t plausible(std::uint64_t count, std::size_t bytes_each) const;

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::size_t remaining_;
};

// --- whole models ----------------------------------------------------------

// Checks the model (and, in the historical schema, that every floor is zero)
// and returns its bytes. Codes other than 0 and 1 fail with "invalid model encoding".
[[nodiscard]] Result<Buffer, IoError> write_model(const ModelParameters& model, std::uint32_t encoding);

// Exactly one model filling all of `bytes`.
[[nodiscard]] Result<ModelParameters, IoError> read_model(std::span<const std::uint8_t> bytes,
                                                          std::size_t max_array_entries);

struct DecodedModel {
  ModelParameters model;
  std::size_t position = 0;  // bytes the model occupied at the start of the input
};

// One model at the start of `bytes`; what follows it is left alone.
[[nodiscard]] Result<DecodedModel, IoError> read_model_prefix(std::span<const std::uint8_t> bytes,
                                                              std::size_t max_array_entries);

// --- dumps (written for inspection; never read back) -----------------------

// [frames, [dimensions...], [[values...] per stream]] after the observation check.
[[nodiscard]] Result<void, IoError> write_to(const ObservationData& observation, Buffer& buffer);
// [boundaries, duration states, [output states per stream], [[delta, probability...] per segment]]
// after the segmentation check.
[[nodiscard]] Result<void, IoError> write_to(const SegmentationData& segmentation, Buffer& buffer);

}  // namespace talvo::hsmm::serial
