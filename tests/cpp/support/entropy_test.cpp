/*
 * Draws repeatedly from the two random generators, checking the layout of the UUID text and that
 * no value turns up twice within a run.
 */
#include "support/entropy.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace zelvara_support;

TEST(Entropy, UuidHasVersionFourLayout) {
  const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, layout)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Entropy, ValuesDiffer) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(entropy_u64());
  EXPECT_EQ(seen.size(), 64u);
}
