/*
 * Unit tests for the base headers: Result holding and passing on errors, IoError display texts,
 * check_path's NUL refusal, saturating_cast's clamping, and make_room's growth policy. Two test
 * allocators model memory limits through static settings: CappedAllocator refuses any single
 * allocation above `limit`, BudgetAllocator refuses once everything it has handed out would exceed
 * `budget`. Tests set these statics before each run and put `limit` back to the maximum
 * afterwards, so setup and later rows start unlimited.
 */
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/error.h"
#include "base/src/memory.h"
#include "base/src/path.h"
#include "base/src/result.h"
#include "base/src/saturate.h"

namespace talvo {
namespace {

// Any odd value fails, negative ones too: -3 % 2 is -1, which is nonzero.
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
    // The inner error is rewrapped with fail, so quarter(6) ends with half(3)'s "odd value" rather
    // than a value of 3.
    if (!h) return fail(h.error());
    return half(*h);
  };
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message, "odd value");
}

TEST(IoError, OsErrorsShowTheirCode) {
  // The expected text is the GNU C library's description of ENOENT, which is 2 on Linux.
  EXPECT_EQ(IoError::from_os(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::invalid_data("bad bytes").display(), "bad bytes");
}

TEST(CheckPath, RefusesANulByteAnywhereInAnyPath) {
  using namespace std::string_literals;
  // An empty list and an empty path hold no NUL byte, so both pass.
  EXPECT_TRUE(check_path({}).ok());
  EXPECT_TRUE(check_path({"", "a/b.wav", "/"}).ok());
  // The s suffix keeps the embedded NUL bytes; the size is streamed instead of the path, which
  // would not print readably.
  for (const std::string& path : {"\0"s, "x\0"s, "\0x"s, "a/\0/b"s}) {
    auto checked = check_path({"fine", path});
    ASSERT_FALSE(checked.ok()) << path.size();
    EXPECT_EQ(checked.error(), IoError::invalid_input("path contains a NUL byte"));
  }
}

TEST(SaturatingCast, ClampsAndMapsNanToZero) {
  struct Row {
    // The i32 column is 64-bit so that -2147483648 can be written and compared exactly.
    double input;
    std::int64_t as_i32;
    std::uint64_t as_u64;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // -2.9 truncates toward zero to -2 and then clamps to 0 as unsigned; 3e9 exceeds int32's maximum
  // but fits uint64; 1.9e19 exceeds uint64's maximum of about 1.845e19.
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
  // 2147483520 is the largest float below 2^31 and converts exactly; 2147483648.0f is 2^31, one
  // past int32's maximum, so it clamps.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0f), 2147483647);
}

// Refuses every single allocation of more than `limit` elements, as an
// allocator out of memory does.
template <class T>
struct CappedAllocator {
  using value_type = T;
  // Static, so the rebound allocator copies inside std::vector see the limit a test row sets.
  static inline std::size_t limit = std::numeric_limits<std::size_t>::max();

  CappedAllocator() = default;
  template <class U>
  explicit CappedAllocator(const CappedAllocator<U>&) {}
  T* allocate(std::size_t count) {
    if (count > limit) throw std::bad_alloc();
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* pointer, std::size_t count) { std::allocator<T>().deallocate(pointer, count); }
  friend bool operator==(const CappedAllocator&, const CappedAllocator&) = default;
};

TEST(MakeRoom, DoublesThenStepsDownToAnEighthAndFailsWithoutChange) {
  using List = std::vector<int, CappedAllocator<int>>;
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t capacity;
    std::size_t extra;
    std::size_t limit;  // the largest allocation granted, in elements
    bool made;
    std::size_t capacity_after;
  };
  const std::size_t any = std::numeric_limits<std::size_t>::max();
  // Example: capacity 64 with limit 100 refuses 128 and grants 64 + 32 = 96. With limit 71 the
  // smallest step, 72, is refused and 65 is never asked. With extra 20 the target 84 already
  // equals the need, so one refusal ends the search.
  const Row rows[] = {
      {"nothing asked of an empty list", 0, 0, 0, any, true, 0},
      {"room already there", 3, 4, 1, 0, true, 4},
      {"full list doubles", 4, 4, 1, any, true, 8},
      {"more than double asked", 4, 4, 10, any, true, 14},
      {"doubling refused, a half more granted", 64, 64, 1, 100, true, 96},
      {"only an eighth more granted", 64, 64, 1, 72, true, 72},
      {"less than an eighth more is never asked for", 64, 64, 1, 71, false, 64},
      {"more than an eighth asked, exactly that granted", 64, 64, 20, 84, true, 84},
      {"more than an eighth asked, refused", 64, 64, 20, 83, false, 64},
      {"small list, exact room granted", 4, 4, 1, 5, true, 5},
      {"small list, exact room refused", 4, 4, 2, 5, false, 4},
      {"beyond the largest size", 4, 4, List().max_size(), any, false, 4},
  };
  for (const Row& row : rows) {
    // Lifted while the list is built: one row's limit of 0 would refuse the setup itself.
    CappedAllocator<int>::limit = any;
    List list;
    list.reserve(row.capacity);
    for (std::size_t i = 0; i < row.size; ++i) list.push_back(static_cast<int>(i) * 7);
    const List before = list;
    ASSERT_EQ(list.capacity(), row.capacity) << row.name;
    CappedAllocator<int>::limit = row.limit;
    EXPECT_EQ(make_room(list, row.extra), row.made) << row.name;
    CappedAllocator<int>::limit = any;
    EXPECT_EQ(list.capacity(), row.capacity_after) << row.name;
    EXPECT_EQ(list, before) << row.name;
  }
}

// Grants allocations while all it has handed out stays within `budget`
// elements, as a process under an address-space limit does: the old block
// and the new one must fit together while a list moves.
template <class T>
struct BudgetAllocator {
  using value_type = T;
  static inline std::size_t budget = 0;
  static inline std::size_t outstanding = 0;

  BudgetAllocator() = default;
  template <class U>
  explicit BudgetAllocator(const BudgetAllocator<U>&) {}
  T* allocate(std::size_t count) {
    // Refuses before adding, so `outstanding` never exceeds `budget` and the subtraction cannot
    // wrap.
    if (count > budget - outstanding) throw std::bad_alloc();
    outstanding += count;
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* pointer, std::size_t count) {
    outstanding -= count;
    std::allocator<T>().deallocate(pointer, count);
  }
  friend bool operator==(const BudgetAllocator&, const BudgetAllocator&) = default;
};

// An element that counts how often it is moved or copied into new storage.
struct Counted {
  static inline std::size_t moves = 0;
  int value;
  explicit Counted(int v) : value(v) {}
  // Both constructors count, so a vector that copied instead of moving would still be measured.
  Counted(Counted&& other) noexcept : value(other.value) { ++moves; }
  Counted(const Counted& other) : value(other.value) { ++moves; }
  Counted& operator=(const Counted&) = default;
};

struct Filled {
  std::size_t size;
  std::size_t capacity;
  std::size_t moves;
};

// Adds items one at a time, making room for each, until room is refused.
template <class Allocator>
Filled fill_until_refused(int step) {
  std::vector<Counted, Allocator> list;
  Counted::moves = 0;
  for (int i = 0;; ++i) {
    const std::size_t capacity = list.capacity();
    if (!make_room(list, static_cast<std::size_t>(step))) {
      // A refusal must leave the capacity as it was.
      EXPECT_EQ(list.capacity(), capacity);
      break;
    }
    // make_room has reserved these `step` items, so appending them moves nothing.
    for (int k = 0; k < step; ++k) list.emplace_back(i);
  }
  // Each element holds the round that added it, so element j must hold j / step after every move.
  for (std::size_t j = 0; j < list.size(); ++j) EXPECT_EQ(list[j].value, static_cast<int>(j) / step) << j;
  return {list.size(), list.capacity(), Counted::moves};
}

TEST(MakeRoom, NearALimitMovesStayLinearAndRefusalComesAtOnce) {
  // Reserving the exact room once doubling is refused would move the whole
  // list once per item: about 35,000 moves of 70,000 elements each below a
  // limit of 100,000.
  const std::size_t limits[] = {1'000, 4'097, 100'000, 1'000'003};
  for (const std::size_t limit : limits) {
    for (const int step : {1, 3}) {
      CappedAllocator<Counted>::limit = limit;
      const Filled capped = fill_until_refused<CappedAllocator<Counted>>(step);
      CappedAllocator<Counted>::limit = std::numeric_limits<std::size_t>::max();
      // Nine moves per element is the bound memory.h derives from growth by at least 9/8.
      EXPECT_LE(capped.moves, 9 * capped.size) << limit << " capped, step " << step;
      // Refused only when no growth by an eighth fits under the limit.
      EXPECT_GT(capped.capacity + capped.capacity / 8, limit) << limit << " capped, step " << step;

      BudgetAllocator<Counted>::budget = limit;
      const Filled budgeted = fill_until_refused<BudgetAllocator<Counted>>(step);
      // The list inside fill_until_refused has been destroyed, so every block it took must be
      // returned.
      EXPECT_EQ(BudgetAllocator<Counted>::outstanding, 0u);
      EXPECT_LE(budgeted.moves, 9 * budgeted.size) << limit << " budget, step " << step;
      // Under a budget the old block of c stays held while the new one is asked for, so c + c + c
      // / 8 must exceed the budget.
      EXPECT_GT(2 * budgeted.capacity + budgeted.capacity / 8, limit) << limit << " budget, step " << step;
    }
  }
}

TEST(MakeRoom, RoomPerItemMovesTheListLogarithmicallyOften) {
  std::vector<int> list;
  std::size_t moves = 0;
  for (int i = 0; i < 100000; ++i) {
    const int* storage = list.data();
    ASSERT_TRUE(make_room(list, 3));
    // A new data pointer means the list moved; the first call, from an empty list, counts as one.
    if (list.data() != storage) ++moves;
    for (int k = 0; k < 3; ++k) list.push_back(i);
  }
  // Doubling from 3 to 300000 entries allocates 18 times; reserving the exact
  // room would allocate 100000 times.
  EXPECT_LE(moves, 18u);
  for (std::size_t j = 0; j < list.size(); ++j) ASSERT_EQ(list[j], static_cast<int>(j / 3));
}

}  // namespace
}  // namespace talvo
