// The maximisation step: new mixture weights, means and variances and new
// duration means and variances from accumulated sufficient statistics, with
// variance floors. Whatever received too little evidence (occupancy below
// 1e-7) keeps its previous parameters, so mixture weights are not
// renormalised. The model is updated on a copy and replaced only when every
// mixture and duration state was updated without error.
#pragma once

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "hsmm/src/statistics.h"

namespace talvo::hsmm {

struct UpdateOptions {
  float duration_variance_floor = 0.05f;  // global lower bound of duration variances (frames^2)
  float gaussian_variance_floor = 0.01f;  // global lower bound of Gaussian variances
  bool geometric = false;                 // durations are geometric: the mean comes from the leave ratio
};

// Replaces `model` by its update from `statistics` on success; on failure the
// model is left exactly as it was.
[[nodiscard]] Result<void, ModelError> update(ModelParameters& model, const ModelSufficientStatistics& statistics,
                                              const UpdateOptions& options);

}  // namespace talvo::hsmm
