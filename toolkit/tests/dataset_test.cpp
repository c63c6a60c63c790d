#include "toolkit/src/dataset.h"

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/src/rawfloat.h"

namespace talvo {
// Failure output shows the kind and text of an error.
[[maybe_unused]] static void PrintTo(const IoError& error, std::ostream* out) {
  *out << "IoError(" << static_cast<int>(error.kind) << ", \"" << error.display() << "\")";
}
}  // namespace talvo

namespace talvo::toolkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A model with one emission state of one component per listed dimension
// (one stream each), `emissions` emission states per stream and
// `durations` duration states.
hsmm::ModelParameters model_with(std::vector<std::size_t> stream_dimensions, std::size_t emissions = 1,
                                 std::size_t durations = 1) {
  hsmm::ModelParameters model;
  for (const std::size_t d : stream_dimensions) {
    hsmm::StreamParameters stream;
    for (std::size_t e = 0; e < emissions; ++e) stream.emissions.push_back(*hsmm::GaussianMixtureParameters::create(1, d));
    model.streams.push_back(std::move(stream));
  }
  model.durations.resize(durations);
  return model;
}

Bytes bytes_of(const std::vector<float>& values) { return rawfloat::encode(values); }

std::vector<float> counting(std::size_t count) {
  std::vector<float> values;
  for (std::size_t i = 1; i <= count; ++i) values.push_back(static_cast<float>(i));
  return values;
}

TEST(DatasetDimensions, FirstEmissionOfEachStreamAfterEveryMixtureCheck) {
  EXPECT_EQ(*dataset::dimensions(model_with({2, 3})), (std::vector<std::size_t>{2, 3}));

  struct Case {
    const char* name;
    hsmm::ModelParameters model;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"no streams", hsmm::ModelParameters{}, "model requires observation streams"});
  {
    auto model = model_with({2, 3});
    model.streams[1].emissions.clear();
    model.streams[0].emissions[0].means.pop_back();
    // The mixture checks of every stream come before the emission-state check.
    cases.push_back({"mixture lengths before empty stream", model, "parameter lengths do not match dimensions"});
  }
  {
    auto model = model_with({2, 3});
    model.streams[0].emissions.clear();
    cases.push_back({"stream without emissions", model, "stream requires emission states"});
  }
  {
    auto model = model_with({2});
    model.streams[0].emissions[0].weights.clear();
    cases.push_back({"no components", model, "mixture count and dimensions must be positive"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = dataset::dimensions(c.model);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), IoError::invalid_data(c.message));
  }
}

TEST(DatasetReadObservation, SplitsFramesIntoStreams) {
  const std::size_t dims[] = {2, 3};
  auto observation = dataset::read_observation(bytes_of(counting(10)), dims, 2);
  ASSERT_TRUE(observation.ok()) << observation.error().display();
  EXPECT_EQ(observation->frames, 2u);
  ASSERT_EQ(observation->streams.size(), 2u);
  EXPECT_EQ(observation->streams[0].dimensions, 2u);
  EXPECT_EQ(observation->streams[0].values, (std::vector<float>{1, 2, 6, 7}));
  EXPECT_EQ(observation->streams[1].dimensions, 3u);
  EXPECT_EQ(observation->streams[1].values, (std::vector<float>{3, 4, 5, 8, 9, 10}));

  auto empty = dataset::read_observation(Bytes{}, dims, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->frames, 0u);
  EXPECT_EQ(empty->streams.size(), 2u);
  EXPECT_EQ(empty->streams[1].dimensions, 3u);
}

TEST(DatasetReadObservation, LimitsAndShapeErrors) {
  const std::size_t two_three[] = {2, 3};
  const std::size_t with_zero[] = {2, 0};
  const std::size_t too_wide[] = {2147483648u};
  struct Case {
    const char* name;
    std::span<const std::size_t> dims;
    std::size_t values;
    std::size_t extra_bytes;
    std::uint64_t maximum_frames;
    IoError error;  // kind other with empty text: success
  };
  const IoError ok{};
  const IoError limit = IoError::invalid_data("invalid observation dimensions or frame limit");
  const IoError budget = IoError::invalid_data("rawfloat stream exceeds the sample budget");
  const IoError partial = IoError::invalid_data("rawfloat stream ends with a partial scalar");
  const IoError frames = IoError::invalid_data("rawfloat size does not match complete model frames");
  const Case cases[] = {
      {"exactly the frame limit", two_three, 15, 0, 3, ok},
      {"one frame over the limit", two_three, 20, 0, 3, budget},
      {"largest frame limit", two_three, 5, 0, 2147483647u, ok},
      {"frame limit beyond the format", two_three, 0, 0, 2147483648u, limit},
      {"no dimensions", {}, 0, 0, 1, limit},
      {"zero dimension", with_zero, 0, 0, 1, limit},
      {"dimension beyond the format", too_wide, 0, 0, 1, limit},
      {"not whole frames", two_three, 7, 0, 10, frames},
      {"partial value", two_three, 5, 2, 10, partial},
      {"empty with limit 0", two_three, 0, 0, 0, ok},
      {"one frame with limit 0", two_three, 5, 0, 0, budget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = bytes_of(counting(c.values));
    bytes.resize(bytes.size() + c.extra_bytes, 0);
    auto observation = dataset::read_observation(bytes, c.dims, c.maximum_frames);
    if (c.error.message.empty()) {
      ASSERT_TRUE(observation.ok()) << observation.error().display();
      EXPECT_EQ(observation->frames, c.values / 5);
    } else {
      ASSERT_FALSE(observation.ok());
      EXPECT_EQ(observation.error(), c.error);
    }
  }
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/talvo_dataset_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(DatasetFeatureSource, DiskAndMemoryAgree) {
  TempDir dir;
  const std::string path = dir.file("a.param");
  ASSERT_TRUE(rawfloat::write(path, counting(10)).ok());
  const std::size_t dims[] = {2, 3};

  dataset::FeatureMap files;
  files[path] = bytes_of(counting(10));
  auto from_memory = dataset::FeatureSource::memory(files, 5).read(path, dims);
  auto from_disk = dataset::FeatureSource::disk(5).read(path, dims);
  ASSERT_TRUE(from_memory.ok());
  ASSERT_TRUE(from_disk.ok());
  EXPECT_EQ(*from_memory, *from_disk);

  auto missing_entry = dataset::FeatureSource::memory(files, 5).read(path + " ", dims);
  ASSERT_FALSE(missing_entry.ok());
  EXPECT_EQ(missing_entry.error(), IoError::not_found("feature file is missing"));

  auto missing_file = dataset::FeatureSource::disk(5).read(dir.file("b.param"), dims);
  ASSERT_FALSE(missing_file.ok());
  EXPECT_EQ(missing_file.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvo::toolkit
