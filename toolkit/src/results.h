// Training results: the trained model and one report per iteration run, each
// holding every training sample's log-likelihood. The results can be written
// as a likelihood table: comma-separated text without a header, per
// iteration one line per training file, holding that file's per-sample
// log-likelihoods in the shortest plain decimal that reads back to the same
// 32-bit float ("NaN", "inf" and "-inf" for the non-finite).
//
// Results are plain owned values; nothing here assumes finite numbers or
// rows of equal length.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hsmm/src/model.h"

namespace talvo::toolkit::training {

struct IterationReport {
  // Per training file, in file order, its samples' log-likelihoods in sample
  // order (per frame when training asked for mean frame likelihoods).
  std::vector<std::vector<float>> file_likelihoods;
  std::size_t iteration = 0;  // counted from 0
  float temperature = 1.0f;   // of the iteration's expectation step
  float mean_log_likelihood = 0.0f;

  friend bool operator==(const IterationReport&, const IterationReport&) = default;
};

struct TrainingResult {
  hsmm::ModelParameters model;
  std::vector<IterationReport> iterations;  // in iteration order

  // Appends the likelihood table of `iterations` to `sink`. An in-memory
  // sink cannot fail.
  void write_likelihood_csv(std::string& sink) const;

  friend bool operator==(const TrainingResult&, const TrainingResult&) = default;
};

// The likelihood table of `reports`: for each report, one line per row, the
// row's values separated by commas, each line ended by a line feed.
void write_likelihood_csv(const std::vector<IterationReport>& reports, std::string& sink);

}  // namespace talvo::toolkit::training
