// What the feature classes do with their values: the extraction settings as
// Python sets them (FeatureOptions, with its own numbering of the energy
// codes), the feature matrix (Features, the toolkit's own record) and the
// settings of the native batch presets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "python/src/api/api.h"
#include "toolkit/src/features.h"

namespace talvo::python::api::features {

using Features = toolkit::Features;

// Energy codes as Python numbers them.
inline constexpr std::uint32_t ENERGY_NONE = 0;
inline constexpr std::uint32_t ENERGY_LINEAR = 1;
inline constexpr std::uint32_t ENERGY_DECIBELS = 2;

// The settings as set from Python; codes and numbers are checked only when
// the record is converted for an extraction.
struct FeatureOptions {
  std::size_t order = 12;
  std::size_t channels = 36;
  std::size_t frame_length = 1024;  // samples
  std::uint32_t kind = toolkit::feature_mfcc;
  float hop = 256.0f;                     // samples
  float sample_rate_hz = 32000.0f;
  float minimum_bandwidth_hz = 400.0f;
  float warp = 1.0f;
  std::uint32_t energy = ENERGY_NONE;
  bool include_dc = false;
  bool delta = false;
  bool acceleration = false;
};

// The toolkit's settings: "invalid feature kind", then "invalid energy mode".
Result<toolkit::FeatureOptions, Message> core_options(const FeatureOptions& options);
// The settings as Python shows them.
FeatureOptions from_core(const toolkit::FeatureOptions& options);
// A native batch preset, 0, 1 or 2; "invalid extraction preset" for any other.
Result<std::uint32_t, Message> preset(std::uint32_t value);

// FeatureOptions
FeatureOptions feature_options_create();

// Features
Features features_create(std::size_t frames, std::size_t columns, std::vector<float> values);
std::vector<float> features_values(const Features& features);
void features_set_values(Features& features, std::vector<float> values);
Result<Features, std::variant<Message, SignalError>> features_extract(const std::vector<float>& signal,
                                                                      const FeatureOptions& options);

// batch_feature_options
Result<FeatureOptions, Message> batch_feature_options(std::uint32_t value);

}  // namespace talvo::python::api::features
