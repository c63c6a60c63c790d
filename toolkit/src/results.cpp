/*
 * Appends likelihood rows as comma-separated lines, each value printed by decimal::plain_f32; the
 * member form passes its iterations to the free function.
 */
#include "toolkit/src/results.h"

#include "toolkit/src/decimal.h"

namespace talvo::toolkit::training {

void write_likelihood_csv(const std::vector<IterationReport>& reports, std::string& sink) {
  for (const auto& report : reports) {
    for (const auto& row : report.file_likelihoods) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) sink += ',';
        sink += decimal::plain_f32(row[i]);
      }
      // An empty row still yields an empty line.
      sink += '\n';
    }
  }
}

void TrainingResult::write_likelihood_csv(std::string& sink) const {
  training::write_likelihood_csv(iterations, sink);
}

}  // namespace talvo::toolkit::training
