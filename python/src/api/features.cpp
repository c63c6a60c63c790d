/*
 * Converts the Python-side extraction settings to and from the toolkit's settings and runs
 * extraction on a signal. core_options checks the kind and energy codes before copying any field,
 * and from_core maps the toolkit's energy values back to Python's numbering. features_extract and
 * batch_feature_options send their input through these checks first, so a bad code fails with a
 * Message before the toolkit is called.
 */
#include "python/src/api/features.h"

#include <span>
#include <utility>

#include "toolkit/src/batch.h"

namespace talvo::python::api::features {
namespace {

constexpr Message invalid_kind{"invalid feature kind"};
constexpr Message invalid_energy{"invalid energy mode"};
constexpr Message invalid_preset{"invalid extraction preset"};
// Highest accepted preset number: preset passes 0, 1 and 2 unchanged, and 3 or more fails.
constexpr std::uint32_t last_preset = 2;

}  // namespace

Result<toolkit::FeatureOptions, Message> core_options(const FeatureOptions& options) {
  // Codes are compared as unsigned numbers, so any kind above feature_plp fails here. Order,
  // channels, hop, rates and warp are not checked in this function.
  if (options.kind > toolkit::feature_plp) return fail(invalid_kind);
  if (options.energy > ENERGY_DECIBELS) return fail(invalid_energy);
  toolkit::FeatureOptions core;
  core.order = options.order;
  core.channels = options.channels;
  core.frame_length = options.frame_length;
  core.hop = options.hop;
  core.sample_rate_hz = options.sample_rate_hz;
  core.minimum_bandwidth_hz = options.minimum_bandwidth_hz;
  core.warp = options.warp;
  core.kind = static_cast<std::uint8_t>(options.kind);
  // The two energy numberings are separate, so values are mapped, not cast. After the check above,
  // the default branch is reached only by ENERGY_NONE.
  switch (options.energy) {
    case ENERGY_LINEAR: core.energy = toolkit::energy_linear; break;
    case ENERGY_DECIBELS: core.energy = toolkit::energy_decibels; break;
    default: core.energy = toolkit::energy_none; break;
  }
  core.include_dc = options.include_dc;
  core.delta = options.delta;
  core.acceleration = options.acceleration;
  return core;
}

FeatureOptions from_core(const toolkit::FeatureOptions& options) {
  FeatureOptions shown;
  shown.order = options.order;
  shown.channels = options.channels;
  shown.frame_length = options.frame_length;
  shown.kind = options.kind;
  shown.hop = options.hop;
  shown.sample_rate_hz = options.sample_rate_hz;
  shown.minimum_bandwidth_hz = options.minimum_bandwidth_hz;
  shown.warp = options.warp;
  // Reverse mapping: any toolkit energy value other than linear or decibels shows in Python as
  // ENERGY_NONE.
  switch (options.energy) {
    case toolkit::energy_linear: shown.energy = ENERGY_LINEAR; break;
    case toolkit::energy_decibels: shown.energy = ENERGY_DECIBELS; break;
    default: shown.energy = ENERGY_NONE; break;
  }
  shown.include_dc = options.include_dc;
  shown.delta = options.delta;
  shown.acceleration = options.acceleration;
  return shown;
}

Result<std::uint32_t, Message> preset(std::uint32_t value) {
  if (value > last_preset) return fail(invalid_preset);
  return value;
}

FeatureOptions feature_options_create() { return FeatureOptions{}; }

Features features_create(std::size_t frames, std::size_t columns, std::vector<float> values) {
  return Features{std::move(values), frames, columns};
}

std::vector<float> features_values(const Features& features) { return features.values; }
void features_set_values(Features& features, std::vector<float> values) { features.values = std::move(values); }

Result<Features, std::variant<Message, SignalError>> features_extract(const std::vector<float>& signal,
                                                                      const FeatureOptions& options) {
  auto core = core_options(options);
  if (!core) return fail(core.error());
  // The signal is viewed through a span, not copied. A settings failure comes back as the Message
  // and an extraction failure as the toolkit's SignalError, both held in the variant.
  auto extracted = toolkit::features::extract(std::span<const float>(signal), core.value());
  if (!extracted) return fail(extracted.error());
  return std::move(extracted).value();
}

// The preset number is checked first, then the toolkit's settings for that preset are shown in
// Python's numbering through from_core.
Result<FeatureOptions, Message> batch_feature_options(std::uint32_t value) {
  auto checked = preset(value);
  if (!checked) return fail(checked.error());
  return from_core(toolkit::batch::preset_options(checked.value()));
}

}  // namespace talvo::python::api::features
