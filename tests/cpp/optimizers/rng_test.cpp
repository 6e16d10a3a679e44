/*
 * Checks the random generator from the bottom up: the ChaCha block function against fixed vectors,
 * then key derivation and the keystream, then the typed draws. Expected values come from
 * constants, from the Python model, or from a second stream stepped by hand. All draws of a
 * generator eat into one word sequence, so a draw that takes a word too many or too few shifts
 * what follows; the mixed op lists and the closing draw_u32 checks rely on that.
 */
#include "optimizers/rng.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "reference.hpp"
#include "support/fault.hpp"

using namespace zelvara_optimizers;
using optimizers_test::bits;
using optimizers_test::run_model;
using optimizers_test::same_lines;

namespace {

// The two smallest seeds and the largest 64-bit one.
constexpr std::uint64_t kSeeds[] = {0, 1, 0xFFFFFFFFFFFFFFFFull};

// Takes 128 hex digits, eight per word, with the least significant byte first: "76b8e0ad" becomes
// 0xade0b876.
chacha::Block block_from_bytes(const char* hex) {
  chacha::Block out{};
  for (std::size_t w = 0; w < 16; ++w) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      const unsigned byte = std::stoul(std::string(hex + 8 * w + 2 * b, 2), nullptr, 16);
      word |= static_cast<std::uint32_t>(byte) << (8 * b);
    }
    out[w] = word;
  }
  return out;
}

}  // namespace

TEST(ChaChaBlock, Rfc8439Section232Vector) {
  chacha::Key key{};
  // The key bytes are 0, 1, 2 up to 31, packed low byte first, so key[0] is 0x03020100 and key[7]
  // is 0x1f1e1d1c.
  for (std::uint32_t i = 0; i < 8; ++i)
    key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  chacha::Block input = chacha::input_words(key, 1);
  // input_words spreads its 64-bit counter over words 12 and 13. With counter 1 the upper half is
  // zero, so overwriting word 13 loses nothing and word 12 keeps the 1.
  input[13] = 0x09000000;  // the RFC's 96-bit nonce in words 13 to 15
  input[14] = 0x4a000000;
  input[15] = 0x00000000;
  const chacha::Block expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                  0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha::block(input, 20), expected);
}

TEST(ChaChaBlock, ZeroKeyKeystreamsOfTwentyAndTwelveRounds) {
  // Block 0 under the all-zero key and nonce: the 20-round vector is RFC 8439's
  // appendix A.1 #1, the 12-round one the published ChaCha12 test vector.
  const chacha::Block input = chacha::input_words(chacha::Key{}, 0);
  EXPECT_EQ(chacha::block(input, 20),
            block_from_bytes("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                             "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
  EXPECT_EQ(chacha::block(input, 12),
            block_from_bytes("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
                             "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"));
}

TEST(ChaChaBlock, CounterFillsWordsTwelveAndThirteen) {
  const chacha::Key key = pcg32_key(7);
  // The halves differ, 5 above and 3 below, so swapping them would fail the checks on words 12 and
  // 13.
  const chacha::Block in = chacha::input_words(key, 0x0000000500000003ull);
  EXPECT_EQ(in[0], 0x61707865u);
  EXPECT_EQ(in[3], 0x6b206574u);
  EXPECT_EQ(in[4], key[0]);
  EXPECT_EQ(in[11], key[7]);
  EXPECT_EQ(in[12], 3u);
  EXPECT_EQ(in[13], 5u);
  EXPECT_EQ(in[14], 0u);
  EXPECT_EQ(in[15], 0u);
  // The model computes the same block from the raw words.
  std::vector<std::string> args = {"block", "12"};
  for (std::uint32_t w : in) args.push_back(std::to_string(w));
  std::vector<std::string> ours;
  for (std::uint32_t w : chacha::block(in, 12)) ours.push_back(std::to_string(w));
  EXPECT_TRUE(same_lines(ours, run_model(args)));
}

TEST(Pcg32Key, MatchesTheModelForEdgeSeeds) {
  for (std::uint64_t seed : kSeeds) {
    std::vector<std::string> ours;
    for (std::uint32_t w : pcg32_key(seed)) ours.push_back(std::to_string(w));
    EXPECT_TRUE(same_lines(ours, run_model({"key", std::to_string(seed)}))) << "seed " << seed;
  }
  // Guards against a derivation that ignores its seed.
  EXPECT_NE(pcg32_key(0), pcg32_key(1));
}

TEST(Keystream, IsTheBlockSequenceAcrossRefills) {
  // Twelve blocks: three refills of four, words in block order.
  const chacha::Key key = pcg32_key(42);
  ChaCha12Stream stream(key);
  for (std::uint64_t b = 0; b < 12; ++b) {
    const chacha::Block expected = chacha::block(chacha::input_words(key, b), 12);
    // Stops at the first wrong word, since a stream that has slipped would go on to report nearly
    // every later word.
    for (std::size_t w = 0; w < 16; ++w) ASSERT_EQ(stream.next_word(), expected[w]) << "block " << b << " word " << w;
  }
}

// One line per draw, in the model's format.
std::vector<std::string> run_ops(OptRng& rng, const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const std::string& op : ops) {
    // Splits at the colons: "index:5:10" gives index, 5 and 10, and "unit" gives one part. The
    // branches below index parts without a check, so each op must carry the arguments its branch
    // reads.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t colon; (colon = op.find(':', start)) != std::string::npos; start = colon + 1)
      parts.push_back(op.substr(start, colon - start));
    parts.push_back(op.substr(start));
    // Bounds arrive as hex bit patterns, so values such as 5e-324 reach both sides without passing
    // through decimal rounding.
    const auto as_double = [](const std::string& hex) {
      const std::uint64_t raw = std::stoull(hex, nullptr, 16);
      double v;
      std::memcpy(&v, &raw, sizeof v);
      return v;
    };
    const std::string& name = parts[0];
    if (name == "u32") {
      out.push_back(std::to_string(rng.draw_u32()));
    } else if (name == "u64") {
      out.push_back(std::to_string(rng.draw_u64()));
    } else if (name == "uniform") {
      out.push_back(bits(rng.draw_uniform(as_double(parts[1]), as_double(parts[2]))));
    } else if (name == "unit") {
      out.push_back(bits(rng.draw_unit()));
    } else if (name == "index") {
      out.push_back(std::to_string(rng.draw_index(std::stoul(parts[1]), std::stoul(parts[2]))));
    } else if (name == "bernoulli") {
      out.push_back(rng.draw_bernoulli(as_double(parts[1])) ? "1" : "0");
    } else if (name == "distinct") {
      // A sample of zero members yields an empty line, so this op still adds one line and later
      // lines stay aligned with the model's.
      std::string line;
      for (std::size_t i : rng.sample_distinct(std::stoull(parts[1]), std::stoull(parts[2])))
        line += (line.empty() ? "" : " ") + std::to_string(i);
      out.push_back(line);
    } else {
      ADD_FAILURE() << "unknown op " << op;
    }
  }
  return out;
}

std::vector<std::string> every_draw_kind() {
  std::vector<std::string> ops;
  const auto repeat = [&](const std::string& op, int times) {
    for (int i = 0; i < times; ++i) ops.push_back(op);
  };
  const auto uniform = [&](double low, double high, int times) {
    repeat("uniform:" + bits(low) + ":" + bits(high), times);
  };
  // Draws of two words whose halves straddle the first and second refill.
  repeat("u32", 63);
  // The buffer holds four blocks, 64 words. After 63 single words this draw takes the last word of
  // one fill and the first of the next, 65 in all; 62 more make 127, so the second u64 crosses the
  // boundary at 128.
  repeat("u64", 1);
  repeat("u32", 62);
  repeat("u64", 1);
  uniform(0.0, 1.0, 4);
  uniform(-3.141592653589793, 3.141592653589793, 4);
  uniform(1.0, std::nextafter(1.0, 2.0), 8);  // rounding lands on high about half the time
  // No double lies between 0 and 5e-324, so with high excluded the one possible result is 0.
  uniform(0.0, 5e-324, 6);
  // The width, 2e300, is still finite; a wider interval whose width overflows is refused, as a
  // later test shows.
  uniform(-1e300, 1e300, 2);
  repeat("unit", 6);
  repeat("index:0:0", 4);  // rejects every word of 2^31 or more
  repeat("index:0:2", 6);
  repeat("index:5:10", 4);
  repeat("index:0:2147483648", 6);  // a range just above 2^31 rejects about half
  // Both ends are included, so this range has 2^32 values, a count that no longer fits in 32 bits.
  repeat("index:0:4294967295", 2);
  repeat("index:4294967294:4294967295", 2);
  repeat("bernoulli:" + bits(0.7), 12);
  repeat("bernoulli:" + bits(0.0), 2);
  repeat("bernoulli:" + bits(0.5), 4);
  repeat("distinct:3:3", 4);
  repeat("distinct:10:3", 3);
  repeat("distinct:199:3", 3);
  repeat("distinct:6:6", 2);
  repeat("distinct:4:0", 1);
  return ops;
}

TEST(Draws, EveryKindMatchesTheModelForEdgeSeeds) {
  const std::vector<std::string> ops = every_draw_kind();
  for (std::uint64_t seed : kSeeds) {
    // A new generator for each seed, because each run_model call is a new process that starts its
    // draws afresh.
    OptRng rng(seed);
    std::vector<std::string> args = {"draws", std::to_string(seed)};
    args.insert(args.end(), ops.begin(), ops.end());
    EXPECT_TRUE(same_lines(run_ops(rng, ops), run_model(args))) << "seed " << seed;
  }
}

// The draws below are checked against the raw words of a twin stream.
class TwinStream : public ::testing::Test {
 protected:
  // Both members derive from seed 2024 and so produce the same words. A test must take from twin
  // exactly the words that rng consumes, or the two drift apart. Each test gets a fresh pair.
  OptRng rng{std::uint64_t{2024}};
  ChaCha12Stream twin{pcg32_key(2024)};
};

TEST_F(TwinStream, U64StraddlingARefillTakesLowThenHigh) {
  // Uses up all but the last word of the first 64-word fill.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(rng.draw_u32(), twin.next_word());
  const std::uint64_t lo = twin.next_word();
  const std::uint64_t hi = twin.next_word();
  EXPECT_EQ(rng.draw_u64(), lo | (hi << 32));
  // Shows that the straddling draw consumed two words and skipped none at the refill.
  EXPECT_EQ(rng.draw_u32(), twin.next_word());
}

TEST_F(TwinStream, IndexOverOneValueRejectsHighWords) {
  for (int call = 0; call < 20; ++call) {
    EXPECT_EQ(rng.draw_index(0, 0), 0u);
    // Repeats the rejection by hand: words are dropped until one is below 2^31. Even a range of
    // one value costs at least one word, so returning 0 without drawing would fail the last check.
    while (twin.next_word() >= 0x80000000u) {
    }
  }
  EXPECT_EQ(rng.draw_u32(), twin.next_word());  // both consumed the same words
}

TEST_F(TwinStream, UniformAndUnitUseFiftyTwoAndFiftyThreeBits) {
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t a = twin.next_word() | (std::uint64_t{twin.next_word()} << 32);
    // Dropping 12 bits leaves 52, so the largest result is 1 - 2^-52, still below high. draw_unit
    // drops 11 and keeps 53.
    EXPECT_EQ(rng.draw_uniform(0.0, 1.0), static_cast<double>(a >> 12) * 0x1p-52);
    const std::uint64_t b = twin.next_word() | (std::uint64_t{twin.next_word()} << 32);
    EXPECT_EQ(rng.draw_unit(), static_cast<double>(b >> 11) * 0x1p-53);
  }
}

TEST_F(TwinStream, BernoulliComparesOneU64WithTheTruncatedThreshold) {
  // The threshold is the probability times 2^64. Doubles from 0.5 up to 1 are multiples of 2^-53,
  // so the product ends in at least eleven zero bits.
  EXPECT_EQ(bernoulli_threshold(0.7), 0xB333333333333000ull);
  // No unsigned value is below 0, so probability 0 cannot come out true.
  EXPECT_EQ(bernoulli_threshold(0.0), 0u);
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t v = twin.next_word() | (std::uint64_t{twin.next_word()} << 32);
    EXPECT_EQ(rng.draw_bernoulli(0.7), v < 0xB333333333333000ull);
  }
}

TEST(Draws, UniformStaysBelowHighAndDistinctReturnsPermutations) {
  OptRng rng(std::uint64_t{5});
  const double high = std::nextafter(1.0, 2.0);
  // The only double in this interval is 1.0. Results that round up to high must therefore be
  // caught, and a thousand draws give that many chances to see one slip through.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.draw_uniform(1.0, high), 1.0);
  for (int i = 0; i < 200; ++i) {
    const auto picks = rng.sample_distinct(3, 3);
    // Picking 3 of 3 must return every member; a duplicate would leave the set with fewer than
    // three.
    ASSERT_EQ(std::set<std::size_t>(picks.begin(), picks.end()), (std::set<std::size_t>{0, 1, 2}));
  }
}

TEST(Draws, ImpossibleRequestsAreFaultsNotEndlessLoops) {
  OptRng rng(std::uint64_t{0});
  const double inf = std::numeric_limits<double>::infinity();
  // The two zeros compare equal, so the interval is empty.
  EXPECT_THROW(rng.draw_uniform(-0.0, 0.0), zelvara_support::InternalFault);
  // Both ends are finite, but the width of 3.4e308 overflows to infinity.
  EXPECT_THROW(rng.draw_uniform(-1.7e308, 1.7e308), zelvara_support::InternalFault);
  EXPECT_THROW(rng.draw_uniform(0.0, inf), zelvara_support::InternalFault);
  EXPECT_THROW(rng.draw_uniform(std::nan(""), 1.0), zelvara_support::InternalFault);
  EXPECT_THROW(rng.draw_index(3, 2), zelvara_support::InternalFault);
  EXPECT_THROW(rng.sample_distinct(2, 3), zelvara_support::InternalFault);
  // Probability 1 would need the threshold 2^64, one more than 64 bits can hold.
  EXPECT_THROW(rng.draw_bernoulli(1.0), zelvara_support::InternalFault);
}

TEST(SeededRng, SameSeedSameDrawsAndTheUnseededSourceWorks) {
  const auto first_words = [](std::optional<std::uint64_t> seed) {
    return with_seeded_rng(seed, [](OptRng& rng) {
      std::vector<std::uint64_t> out;
      for (int i = 0; i < 8; ++i) out.push_back(rng.draw_u64());
      return out;
    });
  };
  EXPECT_EQ(first_words(9), first_words(9));
  EXPECT_NE(first_words(9), first_words(10));
  // Seed 0 must count as a given seed, not as a missing one.
  EXPECT_TRUE(with_seeded_rng(std::uint64_t{0}, [](OptRng& rng) { return rng.seeded(); }));
  // Unseeded: keyed from the system's entropy, so two runs differ (and continue
  // the thread's one stream rather than restarting it).
  EXPECT_FALSE(with_seeded_rng(std::nullopt, [](OptRng& rng) { return rng.seeded(); }));
  // Each list holds 512 random bits, so a match by chance can be ruled out.
  EXPECT_NE(first_words(std::nullopt), first_words(std::nullopt));
}
