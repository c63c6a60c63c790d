// What the isolated-group classes do: hold one phone occurrence cut out of
// an utterance (its frames, its rebased states and where it started), and
// cut an utterance into its groups with the toolkit core. Nothing here ties a
// group's fields together: the constructor and setters accept any values.
#pragma once

#include <cstdint>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"
#include "toolkit/src/dataset.h"
#include "toolkit/src/segmentation.h"

namespace talvo::python::api {

using toolkit::dataset::IsolatedGroup;

// IsolatedGroup
IsolatedGroup isolated_group_create(std::uint64_t first_state, std::uint64_t first_frame,
                                    const hsmm::ObservationData& observation,
                                    const std::vector<toolkit::labels::State>& states);
std::uint64_t isolated_group_first_state(const IsolatedGroup& group);
void isolated_group_set_first_state(IsolatedGroup& group, std::uint64_t value);
std::uint64_t isolated_group_first_frame(const IsolatedGroup& group);
void isolated_group_set_first_frame(IsolatedGroup& group, std::uint64_t value);
hsmm::ObservationData isolated_group_observation(const IsolatedGroup& group);
void isolated_group_set_observation(IsolatedGroup& group, const hsmm::ObservationData& value);
std::vector<toolkit::labels::State> isolated_group_states(const IsolatedGroup& group);
void isolated_group_set_states(IsolatedGroup& group, const std::vector<toolkit::labels::State>& value);

// IsolatedGroups
Result<std::vector<IsolatedGroup>, IoError> isolated_groups_split(const hsmm::ModelParameters& model,
                                                                  const hsmm::ObservationData& observation,
                                                                  const std::vector<toolkit::labels::State>& states);

}  // namespace talvo::python::api
