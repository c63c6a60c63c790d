// Test helpers shared by the statistics, update and expectation tests:
// bit-level comparison of models and statistics (a promised-exact result must
// match to the bit, so -0.0 and 0.0 differ and NaN equals its own pattern),
// and builders for small models.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hsmm/src/geometric.h"
#include "hsmm/src/model.h"
#include "hsmm/src/statistics.h"

namespace talvo::hsmm::testing {

inline std::string hex(float v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", static_cast<double>(v));
  return buffer;
}

inline ::testing::AssertionResult same_bits(float a, float b) {
  if (std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << hex(a) << " != " << hex(b);
}

inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " != " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return ::testing::AssertionFailure() << "at " << i << ": " << hex(a[i]) << " != " << hex(b[i]);
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bits(const ModelSufficientStatistics& a, const ModelSufficientStatistics& b) {
  if (a.streams.size() != b.streams.size() || a.durations.size() != b.durations.size()) {
    return ::testing::AssertionFailure() << "statistics shapes differ";
  }
  for (std::size_t d = 0; d < a.durations.size(); ++d) {
    const auto& x = a.durations[d];
    const auto& y = b.durations[d];
    if (!same_bits(x.first_order, y.first_order) || !same_bits(x.second_order, y.second_order) ||
        !same_bits(x.occupancy, y.occupancy)) {
      return ::testing::AssertionFailure() << "duration " << d << " differs";
    }
  }
  for (std::size_t s = 0; s < a.streams.size(); ++s) {
    if (a.streams[s].emissions.size() != b.streams[s].emissions.size()) {
      return ::testing::AssertionFailure() << "stream " << s << " emission counts differ";
    }
    for (std::size_t e = 0; e < a.streams[s].emissions.size(); ++e) {
      const auto& x = a.streams[s].emissions[e];
      const auto& y = b.streams[s].emissions[e];
      for (auto result : {same_bits(x.first_order, y.first_order), same_bits(x.second_order, y.second_order),
                          same_bits(x.occupancy, y.occupancy), same_bits(x.total, y.total)}) {
        if (!result) return ::testing::AssertionFailure() << "stream " << s << " emission " << e << ": " << result.message();
      }
      if (x.dimensions != y.dimensions) return ::testing::AssertionFailure() << "dimensions differ";
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bits(const ModelParameters& a, const ModelParameters& b) {
  if (a.streams.size() != b.streams.size() || a.durations.size() != b.durations.size()) {
    return ::testing::AssertionFailure() << "model shapes differ";
  }
  for (std::size_t s = 0; s < a.streams.size(); ++s) {
    if (!same_bits(a.streams[s].weight, b.streams[s].weight)) return ::testing::AssertionFailure() << "stream weight";
    if (a.streams[s].emissions.size() != b.streams[s].emissions.size()) {
      return ::testing::AssertionFailure() << "emission counts differ";
    }
    for (std::size_t e = 0; e < a.streams[s].emissions.size(); ++e) {
      const auto& x = a.streams[s].emissions[e];
      const auto& y = b.streams[s].emissions[e];
      for (auto result : {same_bits(x.weights, y.weights), same_bits(x.means, y.means),
                          same_bits(x.variances, y.variances), same_bits(x.variance_floors, y.variance_floors)}) {
        if (!result) return ::testing::AssertionFailure() << "stream " << s << " mixture " << e << ": " << result.message();
      }
      if (x.dimensions != y.dimensions) return ::testing::AssertionFailure() << "dimensions differ";
    }
  }
  for (std::size_t d = 0; d < a.durations.size(); ++d) {
    const auto& x = a.durations[d];
    const auto& y = b.durations[d];
    if (!same_bits(x.mean, y.mean) || !same_bits(x.variance, y.variance) || !same_bits(x.variance_floor, y.variance_floor) ||
        x.minimum != y.minimum || x.maximum != y.maximum || x.fixed_mean != y.fixed_mean) {
      return ::testing::AssertionFailure() << "duration " << d << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// One mixture of `weights.size()` components over `dimensions` dimensions.
inline GaussianMixtureParameters mixture(std::vector<float> weights, std::vector<float> means,
                                         std::vector<float> variances, std::size_t dimensions) {
  GaussianMixtureParameters m;
  m.weights = std::move(weights);
  m.means = std::move(means);
  m.variances = std::move(variances);
  m.variance_floors.assign(m.means.size(), 0.0f);
  m.dimensions = dimensions;
  return m;
}

inline DurationParameters duration(float mean, float variance, std::int32_t fixed_mean = -1) {
  DurationParameters d;
  d.mean = mean;
  d.variance = variance;
  d.minimum = 0;
  d.maximum = 0;
  d.fixed_mean = fixed_mean;
  d.variance_floor = 0.0f;
  return d;
}

inline ModelSufficientStatistics zero_statistics(const ModelParameters& model) {
  auto statistics = ModelSufficientStatistics::from_model(model);
  EXPECT_TRUE(statistics);
  return std::move(*statistics);
}

// A dense frames x states table, every cell `value`.
inline StateScoreTable dense_table(std::size_t frames, std::size_t states, float value) {
  constexpr ModelError kTableFailure{"test table allocation failed"};
  auto band = Band::full(frames, states, kTableFailure);
  EXPECT_TRUE(band);
  auto table = StateScoreTable::create(*band, value, kTableFailure);
  EXPECT_TRUE(table);
  return std::move(*table);
}

}  // namespace talvo::hsmm::testing
