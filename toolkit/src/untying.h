// Untying: giving every state occurrence of a segmentation document its own
// copy of the model's parameters.
//
// In a trained model every occurrence of a phone shares one duration state and
// one emission state per stream. `untie` copies, for each state of each file
// of a document (files in order, states in order within a file), the duration
// state and the emission states it names into new states numbered 0, 1, 2, ...
// in that order, and rewrites a copy of the document so that occurrence k
// names duration state k and emission state k in every stream. States that no
// occurrence names are left out; shared ones are copied once per occurrence.
//
// The assignment list says where each new state came from, and
// `UntiedModel::write_summary` prints it as text, one line per assignment:
// "state file segment" in decimal, followed by " phone index" when the state's
// `ext` carries them, ended by LF.
//
// Every failure is an I/O-style error of kind invalid data; nothing partial is
// returned or written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "toolkit/src/segmentation.h"

namespace talvo::toolkit::untying {

// New state `state` is state `segment` (0-based) of file `file` (0-based, in
// document order).
struct Assignment {
  std::uint64_t state = 0;
  std::uint64_t file = 0;
  std::uint64_t segment = 0;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct UntiedModel {
  hsmm::ModelParameters model;
  labels::SegmentationDocument segmentation;  // each state naming its own new states
  std::vector<Assignment> assignments;        // in the order of the new states

  // Appends the summary of `assignments` to `sink`, which is left unchanged
  // when any line fails. The assignments are checked against `segmentation`
  // only, since nothing ties the three fields together once they are set.
  [[nodiscard]] Result<void, IoError> write_summary(std::string& sink) const;

  friend bool operator==(const UntiedModel&, const UntiedModel&) = default;
};

// The most new states the stored model format can number (signed 32-bit).
inline constexpr std::uint64_t state_limit = 2147483647;

// Only reads `model` and `document`.
[[nodiscard]] Result<UntiedModel, IoError> untie(const hsmm::ModelParameters& model,
                                                 const labels::SegmentationDocument& document);

}  // namespace talvo::toolkit::untying
