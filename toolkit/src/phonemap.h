// Phone maps: for every phone name, the model states that make up the phone
// (per state a duration state and one emission state per stream) and the
// phone's attributes. Four attributes have a meaning: "topology" (a text
// naming the jumps inside the phone), "pskip" (the probability of skipping
// the phone), "durfloor" and "durceil" (per state the shortest and longest
// duration in seconds); any other is carried along unread.
//
// A phone map is a JSON text (json.h conventions): {"phone_map": {name:
// phone}} with the phones in name order, each phone's "states" before its
// attributes. It can also be read from a JSON value already in memory, whose
// messages then carry no position.
//
// `phonemap::create` builds a map from a phone list (one phone per line,
// then attribute name/value pairs), giving each phone a run of fresh states
// in line order; `phonemap::to_definition` derives the model definition that
// those states need, with the phones' duration limits turned into frames.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "toolkit/src/definition.h"
#include "toolkit/src/json.h"

namespace talvo::toolkit::labels {

struct PhoneState {
  std::uint64_t dur = 0;           // duration state
  std::vector<std::uint64_t> out;  // emission state per stream
  json::Extra extra;

  friend bool operator==(const PhoneState&, const PhoneState&) = default;
};

struct Phone {
  std::vector<PhoneState> states;  // in the order the phone passes through them
  json::Extra extra;               // the attributes

  friend bool operator==(const Phone&, const Phone&) = default;
};

struct PhoneMap {
  std::map<std::string, Phone> phone_map;  // by name, in byte order
  json::Extra extra;

  std::string serialize() const;
  static Result<PhoneMap, json::Error> deserialize(std::string_view text);
  static Result<PhoneMap, json::Error> deserialize_value(const json::Value& value);

  friend bool operator==(const PhoneMap&, const PhoneMap&) = default;
};

}  // namespace talvo::toolkit::labels

namespace talvo::toolkit::phonemap {

struct PhoneMapOptions {
  std::optional<std::string> topology;  // copied into every phone's "topology"
  std::uint64_t states_per_phone = 3;
  std::uint64_t streams = 3;  // length of every phone state's `out`
  bool weak_skips = false;    // gives every phone "pskip" 0.02
};

// The skip probability that weak skips give every phone.
inline constexpr double weak_skip_probability = 0.02;

Result<labels::PhoneMap, IoError> create(std::string_view text, const PhoneMapOptions& options);

// `dimensions` is given to every stream; `hop` is seconds per frame.
Result<definition::ModelDefinition, IoError> to_definition(const labels::PhoneMap& phone_map,
                                                            std::uint64_t dimensions, double hop);

}  // namespace talvo::toolkit::phonemap
