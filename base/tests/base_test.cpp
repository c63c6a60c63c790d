#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/src/error.h"
#include "base/src/path.h"
#include "base/src/result.h"
#include "base/src/saturate.h"

namespace talvo {
namespace {

Result<int, ModelError> half(int value) {
  if (value % 2 != 0) return fail(ModelError{"odd value"});
  return value / 2;
}

TEST(Result, HoldsValueOrError) {
  auto good = half(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "odd value");
}

TEST(Result, ErrorPassesThroughUnchanged) {
  auto quarter = [](int value) -> Result<int, ModelError> {
    auto h = half(value);
    if (!h) return fail(h.error());
    return half(*h);
  };
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message, "odd value");
}

TEST(IoError, OsErrorsShowTheirCode) {
  EXPECT_EQ(IoError::from_os(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::invalid_data("bad bytes").display(), "bad bytes");
}

TEST(CheckPath, RefusesANulByteAnywhereInAnyPath) {
  using namespace std::string_literals;
  EXPECT_TRUE(check_path({}).ok());
  EXPECT_TRUE(check_path({"", "a/b.wav", "/"}).ok());
  for (const std::string& path : {"\0"s, "x\0"s, "\0x"s, "a/\0/b"s}) {
    auto checked = check_path({"fine", path});
    ASSERT_FALSE(checked.ok()) << path.size();
    EXPECT_EQ(checked.error(), IoError::invalid_input("path contains a NUL byte"));
  }
}

TEST(SaturatingCast, ClampsAndMapsNanToZero) {
  struct Row {
    double input;
    std::int64_t as_i32;
    std::uint64_t as_u64;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {0.0, 0, 0},
      {-0.9, 0, 0},
      {2.9, 2, 2},
      {-2.9, -2, 0},
      {3e9, 2147483647, 3000000000u},
      {-3e9, -2147483648LL, 0},
      {inf, 2147483647, std::numeric_limits<std::uint64_t>::max()},
      {-inf, -2147483648LL, 0},
      {std::nan(""), 0, 0},
      {1.9e19, 2147483647, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(saturating_cast<std::int32_t>(row.input), row.as_i32) << row.input;
    EXPECT_EQ(saturating_cast<std::uint64_t>(row.input), row.as_u64) << row.input;
  }
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0f), 2147483647);
}

}  // namespace
}  // namespace talvo
