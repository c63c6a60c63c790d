/*
 * Exposes training results and their per-iteration reports to Python, and runs training from a
 * Python options record. FileLikelihoods wraps one row of float values so Python sees a class,
 * while IterationReport stores bare float vectors; rows_of and iteration_report_file_likelihoods
 * convert between the two shapes on every access. model_train_with_progress passes each iteration
 * report to a Python callback and, when the callback fails, stops training and returns that
 * exception in place of the result.
 */
#include "python/src/api/training.h"

#include <optional>
#include <string>
#include <utility>

namespace talvo::python::api {
namespace {

using toolkit::training::IterationReport;
using toolkit::training::TrainingResult;

// Unwraps each FileLikelihoods into its float vector, keeping the row order.
std::vector<std::vector<float>> rows_of(const std::vector<FileLikelihoods>& rows) {
  std::vector<std::vector<float>> values;
  values.reserve(rows.size());
  for (const auto& row : rows) values.push_back(row.values);
  return values;
}

}  // namespace

FileLikelihoods file_likelihoods_create(std::vector<float> values) { return FileLikelihoods{std::move(values)}; }
std::vector<float> file_likelihoods_values(const FileLikelihoods& row) { return row.values; }
void file_likelihoods_replace(FileLikelihoods& row, std::vector<float> values) { row.values = std::move(values); }

IterationReport iteration_report_create(std::size_t iteration, float temperature, float mean_log_likelihood,
                                        const std::vector<FileLikelihoods>& rows) {
  // The converted rows come first in the initializer, ahead of iteration, temperature and mean log
  // likelihood.
  return IterationReport{rows_of(rows), iteration, temperature, mean_log_likelihood};
}
std::size_t iteration_report_iteration(const IterationReport& report) { return report.iteration; }
void iteration_report_set_iteration(IterationReport& report, std::size_t value) { report.iteration = value; }
float iteration_report_temperature(const IterationReport& report) { return report.temperature; }
void iteration_report_set_temperature(IterationReport& report, float value) { report.temperature = value; }
float iteration_report_mean_log_likelihood(const IterationReport& report) { return report.mean_log_likelihood; }
void iteration_report_set_mean_log_likelihood(IterationReport& report, float value) {
  report.mean_log_likelihood = value;
}

// Builds fresh wrapper rows on each call, so edits to the returned list reach the report only when
// passed back through iteration_report_set_file_likelihoods.
std::vector<FileLikelihoods> iteration_report_file_likelihoods(const IterationReport& report) {
  std::vector<FileLikelihoods> rows;
  rows.reserve(report.file_likelihoods.size());
  for (const auto& values : report.file_likelihoods) rows.push_back(FileLikelihoods{values});
  return rows;
}
void iteration_report_set_file_likelihoods(IterationReport& report, const std::vector<FileLikelihoods>& rows) {
  report.file_likelihoods = rows_of(rows);
}

TrainingResult training_result_create(const hsmm::ModelParameters& model,
                                      const std::vector<IterationReport>& iterations) {
  return TrainingResult{model, iterations};
}
hsmm::ModelParameters training_result_model(const TrainingResult& result) { return result.model; }
void training_result_set_model(TrainingResult& result, const hsmm::ModelParameters& model) { result.model = model; }
std::vector<IterationReport> training_result_iterations(const TrainingResult& result) { return result.iterations; }
void training_result_set_iterations(TrainingResult& result, const std::vector<IterationReport>& iterations) {
  result.iterations = iterations;
}

// The CSV text is written into a string and returned as raw bytes, one byte per char.
std::vector<std::uint8_t> training_result_write_likelihood_csv(const TrainingResult& result) {
  std::string table;
  result.write_likelihood_csv(table);
  return std::vector<std::uint8_t>(table.begin(), table.end());
}

Result<TrainingResult, std::variant<ModelError, Message>> model_train(const hsmm::ModelParameters& model,
                                                                      const std::vector<hsmm::AlignedDataset>& files,
                                                                      const TrainingOptions& options) {
  // An invalid duration mode fails here, before training starts.
  auto settings = core_training_options(options);
  if (!settings) return fail(settings.error());
  auto trained = toolkit::training::train(model, files, *settings);
  if (!trained) return fail(trained.error());
  return std::move(trained).value();
}

Result<TrainingResult, std::variant<ModelError, Message, PythonException>> model_train_with_progress(
    const hsmm::ModelParameters& model, const std::vector<hsmm::AlignedDataset>& files,
    const TrainingOptions& options, const callbacks::Function& progress) {
  auto settings = core_training_options(options);
  if (!settings) return fail(settings.error());
  // The callback's exception is kept here while training unwinds; the
  // toolkit only learns that it must stop.
  std::optional<PythonException> raised;
  auto trained = toolkit::training::train(model, files, *settings, [&](const IterationReport& report) {
    // Returns true to continue; when the call fails, its exception is stored and false is
    // returned.
    auto called = progress.report(report);
    if (called) return true;
    raised.emplace(std::move(called).error());
    return false;
  });
  // The stored exception is checked before trained, so a callback failure is reported whether
  // training then returned an error or a result.
  if (raised) return fail(std::move(*raised));
  if (!trained) return fail(trained.error());
  return std::move(trained).value();
}

}  // namespace talvo::python::api
