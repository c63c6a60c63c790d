// What the training result classes do with their values: TrainingResult (the
// trained model and one report per iteration), IterationReport (one
// iteration's per-file sample log-likelihoods, number, temperature and mean),
// their lists, and FileLikelihoods, one file's row of a report, through which
// a row enters and leaves Python whole. Nothing here checks values: a report
// may hold any numbers; they are checked where they are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data_operations.h"
#include "hsmm/src/model.h"
#include "python/src/api/api.h"
#include "python/src/api/options.h"
#include "python/src/callbacks.h"
#include "toolkit/src/results.h"
#include "toolkit/src/training.h"

namespace talvo::python::api {

// One row of a report. A class of its own, so that plain float lists stay
// Python lists everywhere else.
struct FileLikelihoods {
  std::vector<float> values;
};

// FileLikelihoods
FileLikelihoods file_likelihoods_create(std::vector<float> values);
std::vector<float> file_likelihoods_values(const FileLikelihoods& row);
void file_likelihoods_replace(FileLikelihoods& row, std::vector<float> values);

// IterationReport
toolkit::training::IterationReport iteration_report_create(std::size_t iteration, float temperature,
                                                           float mean_log_likelihood,
                                                           const std::vector<FileLikelihoods>& rows);
std::size_t iteration_report_iteration(const toolkit::training::IterationReport& report);
void iteration_report_set_iteration(toolkit::training::IterationReport& report, std::size_t value);
float iteration_report_temperature(const toolkit::training::IterationReport& report);
void iteration_report_set_temperature(toolkit::training::IterationReport& report, float value);
float iteration_report_mean_log_likelihood(const toolkit::training::IterationReport& report);
void iteration_report_set_mean_log_likelihood(toolkit::training::IterationReport& report, float value);
std::vector<FileLikelihoods> iteration_report_file_likelihoods(const toolkit::training::IterationReport& report);
void iteration_report_set_file_likelihoods(toolkit::training::IterationReport& report,
                                           const std::vector<FileLikelihoods>& rows);

// TrainingResult
toolkit::training::TrainingResult training_result_create(
    const hsmm::ModelParameters& model, const std::vector<toolkit::training::IterationReport>& iterations);
hsmm::ModelParameters training_result_model(const toolkit::training::TrainingResult& result);
void training_result_set_model(toolkit::training::TrainingResult& result, const hsmm::ModelParameters& model);
std::vector<toolkit::training::IterationReport> training_result_iterations(
    const toolkit::training::TrainingResult& result);
void training_result_set_iterations(toolkit::training::TrainingResult& result,
                                    const std::vector<toolkit::training::IterationReport>& iterations);
std::vector<std::uint8_t> training_result_write_likelihood_csv(const toolkit::training::TrainingResult& result);

// Model training. Both methods work on a copy of the model; the progress
// callback sees each iteration's report after the update, and an exception it
// raises ends training and is raised again unchanged.
Result<toolkit::training::TrainingResult, std::variant<ModelError, Message>> model_train(
    const hsmm::ModelParameters& model, const std::vector<hsmm::AlignedDataset>& files,
    const TrainingOptions& options);
Result<toolkit::training::TrainingResult, std::variant<ModelError, Message, PythonException>>
model_train_with_progress(const hsmm::ModelParameters& model, const std::vector<hsmm::AlignedDataset>& files,
                          const TrainingOptions& options, const callbacks::Function& progress);

}  // namespace talvo::python::api
