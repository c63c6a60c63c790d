/*
 * Gives Python field access to an isolated group and splits an utterance into groups through the
 * toolkit. Getters return copies of the observation and the states, and setters copy the new
 * values in, so a returned value and the group do not share storage here.
 */
#include "python/src/api/isolation.h"

namespace talvo::python::api {

IsolatedGroup isolated_group_create(std::uint64_t first_state, std::uint64_t first_frame,
                                    const hsmm::ObservationData& observation,
                                    const std::vector<toolkit::labels::State>& states) {
  IsolatedGroup group;
  group.observation = observation;
  group.states = states;
  group.first_state = first_state;
  group.first_frame = first_frame;
  return group;
}

std::uint64_t isolated_group_first_state(const IsolatedGroup& group) { return group.first_state; }
void isolated_group_set_first_state(IsolatedGroup& group, std::uint64_t value) { group.first_state = value; }
std::uint64_t isolated_group_first_frame(const IsolatedGroup& group) { return group.first_frame; }
void isolated_group_set_first_frame(IsolatedGroup& group, std::uint64_t value) { group.first_frame = value; }
// This returns a copy, so the group changes only through the setter below.
hsmm::ObservationData isolated_group_observation(const IsolatedGroup& group) { return group.observation; }
void isolated_group_set_observation(IsolatedGroup& group, const hsmm::ObservationData& value) {
  group.observation = value;
}
std::vector<toolkit::labels::State> isolated_group_states(const IsolatedGroup& group) { return group.states; }
void isolated_group_set_states(IsolatedGroup& group, const std::vector<toolkit::labels::State>& value) {
  group.states = value;
}

// The model, frames and states go to the toolkit core as they are. Its groups or IoError come back
// unchanged.
Result<std::vector<IsolatedGroup>, IoError> isolated_groups_split(const hsmm::ModelParameters& model,
                                                                  const hsmm::ObservationData& observation,
                                                                  const std::vector<toolkit::labels::State>& states) {
  return toolkit::dataset::isolated_groups(model, observation, states);
}

}  // namespace talvo::python::api
