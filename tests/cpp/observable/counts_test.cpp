/*
 * Checks a map from bitstring keys to counts: it iterates in the order keys were first added, sums
 * repeated keys, and tells a missing key from one stored with count zero. The tests compare whole
 * key sequences and single lookups, then repeat both after heavy growth, a copy and a move.
 */
#include "observable/counts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault.hpp"

using zelvara_observable::CountsMap;

namespace {
std::vector<std::string> keys_of(const CountsMap& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.key);
  return out;
}
}  // namespace

TEST(CountsMap, IteratesInFirstInsertionOrderAndSumsRepeats) {
  CountsMap m;
  m.add("10", 2);
  m.add("01", 0);
  m.add("11", 5);
  m.add("10", 3);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"10", "01", "11"}));
  EXPECT_EQ(m.get("10"), 5u);
  EXPECT_EQ(m.get("01"), 0u);  // a zero count is still an entry
  EXPECT_EQ(m.get("00"), std::nullopt);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(CountsMap().get("0"), std::nullopt);

  CountsMap listed{{"b", 1}, {"a", 2}, {"b", 4}};
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(listed.get("b"), 5u);
}

// Enough keys to rebuild the index several times; also the empty key and keys that
// differ only in length.
TEST(CountsMap, KeepsOrderAndLookupsThroughGrowthAndCopies) {
  CountsMap m;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    // Prepends i % 7 zeros to a scrambled number, so i = 8 gives "0" + "3316" and key lengths
    // vary.
    std::string key = std::string(static_cast<std::size_t>(i % 7), '0') + std::to_string(i * 7919 % 5003);
    // Tests presence, not the count: "0" is stored with count 0 when i is 0.
    if (m.get(key)) continue;
    m.add(key, static_cast<std::uint64_t>(i));
    expected.push_back(key);
  }
  m.add("", 9);
  expected.push_back("");
  ASSERT_EQ(keys_of(m), expected);

  CountsMap copy = m;
  copy.add("new", 1);
  EXPECT_EQ(m.get("new"), std::nullopt);
  for (const auto& e : m) ASSERT_EQ(copy.get(e.key), e.count) << e.key;
  CountsMap moved = std::move(copy);
  EXPECT_EQ(moved.get("new"), 1u);
  EXPECT_EQ(moved.get(""), 9u);

  CountsMap reserved;
  reserved.reserve(100);
  reserved.add("x", 1);
  EXPECT_EQ(reserved.get("x"), 1u);
}

TEST(CountsMap, EqualityIgnoresOrder) {
  EXPECT_EQ((CountsMap{{"0", 1}, {"1", 2}}), (CountsMap{{"1", 2}, {"0", 1}}));
  EXPECT_NE((CountsMap{{"0", 1}, {"1", 2}}), (CountsMap{{"0", 1}, {"1", 3}}));
  // The extra key has count 0 and must still make the maps unequal.
  EXPECT_NE((CountsMap{{"0", 1}}), (CountsMap{{"0", 1}, {"1", 0}}));
}

TEST(CountsMap, CountOverflowIsAFault) {
  CountsMap m{{"1", ~0ull}};
  // The stored count is already the largest 64-bit value; the throwing add must leave it
  // unchanged.
  EXPECT_THROW(m.add("1", 1), zelvara_support::InternalFault);
  EXPECT_EQ(m.get("1"), ~0ull);
}
