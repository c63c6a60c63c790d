// A training set of the HSMM library: observations and segmentations paired
// by position (entry i of one list belongs to entry i of the other). A plain
// owned record; the two lists may be empty and are not checked against each
// other here: the operations that pair them check what they need.
#pragma once

#include <vector>

#include "hsmm/src/data.h"

namespace talvo::hsmm {

struct AlignedDataset {
  std::vector<ObservationData> observations;
  std::vector<SegmentationData> segmentations;

  friend bool operator==(const AlignedDataset&, const AlignedDataset&) = default;
};

}  // namespace talvo::hsmm
