/*
 * Produces the optimizers' random numbers from a ChaCha stream with twelve rounds. A seed is
 * expanded into a key and gives a private, repeatable stream; without one, draws come from a
 * stream that belongs to the thread and is keyed from system entropy. refill computes four blocks
 * at a time, and the draw methods shape the resulting words into doubles, indices, yes/no choices
 * and samples. Rejection loops make the number of words used by a draw vary, so a change in one
 * method shifts all later draws of a seed.
 */
#include "optimizers/rng.hpp"


#include <algorithm>
#include <bit>
#include <cmath>

#include "support/entropy.hpp"
#include "support/fault.hpp"
#include "support/text.hpp"

namespace zelvara_optimizers {

using zelvara_support::fault;
using zelvara_support::fill;

namespace chacha {

namespace {

constexpr std::array<std::uint32_t, 4> kConstants = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(Block& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

// Each pass of the loop is a double round, four column mixes and then four diagonal ones, which is
// why the count must be even. Adding the input back at the end keeps the rounds from simply being
// run backwards.
Block block(const Block& input, unsigned rounds) {
  if (rounds % 2 != 0) fault(fill("chacha: odd round count {}", rounds));
  Block x = input;
  for (unsigned i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += input[i];
  return x;
}

// The key starts at word 4, and the counter fills word 12 with its low half and word 13 with its
// high half. A counter of 2^32 + 5 gives 5 and 1.
Block input_words(const Key& key, std::uint64_t counter) {
  Block in{};
  std::copy(kConstants.begin(), kConstants.end(), in.begin());
  std::copy(key.begin(), key.end(), in.begin() + 4);
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  return in;
}

}  // namespace chacha

// Steps a 64-bit generator once per key word, before taking output, so even seed 0 leaves the zero
// state first. The top five state bits choose the rotation.
chacha::Key pcg32_key(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  chacha::Key key{};
  std::uint64_t s = seed;
  for (auto& word : key) {
    s = s * kMul + kInc;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto r = static_cast<int>(s >> 59);
    word = std::rotr(x, r);
  }
  return key;
}

namespace {

// Four blocks at once, one per lane: the same rounds as chacha::block, laid out
// so that each operation works on four words together.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

template <int R>
inline Lanes rotl(Lanes v) {
  // Valid for R from 1 to 31, as a shift by the full 32-bit width is undefined.
  return (v << R) | (v >> (32 - R));
}

inline void quarter_round(Lanes* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl<16>(x[d] ^ x[a]);
  x[c] += x[d];
  x[b] = rotl<12>(x[b] ^ x[c]);
  x[a] += x[b];
  x[d] = rotl<8>(x[d] ^ x[a]);
  x[c] += x[d];
  x[b] = rotl<7>(x[b] ^ x[c]);
}

}  // namespace

// Lane k computes block next_block_ + k. The lanes are then unpacked so that the buffer reads as
// four whole blocks in counter order: word 3 of lane 2 lands at 16 * 2 + 3 = 35. This must match
// chacha::block run on each counter in turn.
void ChaCha12Stream::refill() {
  static_assert(kBlocksPerRefill == 4, "one lane per block");
  Lanes in[16];
  for (std::size_t lane = 0; lane < 4; ++lane) {
    const chacha::Block words = chacha::input_words(key_, next_block_ + lane);
    for (std::size_t i = 0; i < 16; ++i) in[i][lane] = words[i];
  }
  Lanes x[16];
  for (std::size_t i = 0; i < 16; ++i) x[i] = in[i];
  for (unsigned r = 0; r < kRounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    const Lanes out = x[i] + in[i];
    for (std::size_t lane = 0; lane < 4; ++lane) buffer_[16 * lane + i] = out[lane];
  }
  next_block_ += kBlocksPerRefill;
  pos_ = 0;
}

// Scales p to the 64-bit range, so 0.5 becomes 2^63 and 0 a threshold no draw is below. A p of 1
// is excluded because 2^64 does not fit the result; NaN fails the test as well.
std::uint64_t bernoulli_threshold(double p) {
  if (!(p >= 0.0 && p < 1.0)) fault(fill("draw_bernoulli: probability {} outside [0, 1)", p));
  return static_cast<std::uint64_t>(p * 0x1p64);
}

namespace {

ChaCha12Stream& thread_stream() {
  // Keyed once per thread, on first use; later unseeded generators on that thread continue the
  // same stream.
  thread_local ChaCha12Stream stream = [] {
    chacha::Key key{};
    zelvara_support::entropy_bytes(std::as_writable_bytes(std::span(key)));
    return ChaCha12Stream(key);
  }();
  return stream;
}

}  // namespace

OptRng::OptRng(std::optional<std::uint64_t> seed) {
  if (seed) {
    own_.emplace(pcg32_key(*seed));
    // Points into this object, so a seeded generator's stream is valid only as long as own_ stays
    // where it is.
    stream_ = &*own_;
  } else {
    stream_ = &thread_stream();
  }
}

double OptRng::draw_uniform(double low, double high) {
  const double scale = high - low;
  // Outside this precondition no draw can succeed and the loop would never end.
  if (!(low < high) || !std::isfinite(scale))
    fault(fill("draw_uniform: no double in [{}, {}) can be drawn", low, high));
  for (;;) {
    // The top 52 bits give u in [0, 1). Rounding in low + product can still reach high, and such a
    // draw is repeated to keep the upper end excluded.
    const double u = static_cast<double>(draw_u64() >> 12) * 0x1p-52;
    const double product = u * scale;
    const double r = low + product;
    if (r < high) return r;
  }
}

double OptRng::draw_unit() { return static_cast<double>(draw_u64() >> 11) * 0x1p-53; }

// Takes the high half of draw * range as the offset and redraws if the low half lies above zone.
// For range 3, zone is 0xBFFFFFFF, which leaves each offset exactly 2^30 accepted draws and so no
// bias. A draw of 0x80000000 gives 0x180000000, hence offset 1.
std::uint32_t OptRng::draw_index(std::uint32_t low, std::uint32_t high) {
  if (low > high) fault(fill("draw_index: empty range [{}, {}]", low, high));
  const std::uint32_t range = high - low + 1u;  // 0 for the full 32-bit range
  if (range == 0) return draw_u32();
  const std::uint32_t zone = (range << std::countl_zero(range)) - 1u;
  for (;;) {
    const std::uint64_t m = std::uint64_t{draw_u32()} * range;
    if (static_cast<std::uint32_t>(m) <= zone) return low + static_cast<std::uint32_t>(m >> 32);
  }
}

bool OptRng::draw_bernoulli(double p) {
  const std::uint64_t threshold = bernoulli_threshold(p);
  return draw_u64() < threshold;
}

// Floyd's method: one index draw per pick and no list of all positions. If t is already taken, j
// goes in just before it; j is new, since earlier picks are all below it. For 3 of 3 with draws 0,
// 0, 1 the list grows as [0], [1, 0], [2, 1, 0].
std::vector<std::size_t> OptRng::sample_distinct(std::size_t length, std::size_t amount) {
  if (amount > length || length > (std::uint64_t{1} << 32))
    fault(fill("sample_distinct: {} of {} indices", amount, length));
  std::vector<std::size_t> out;
  out.reserve(amount);
  for (std::size_t j = length - amount; j < length; ++j) {
    const std::size_t t = draw_index(0, static_cast<std::uint32_t>(j));
    const auto found = std::find(out.begin(), out.end(), t);
    if (found != out.end())
      out.insert(found, j);
    else
      out.push_back(t);
  }
  return out;
}

}  // namespace zelvara_optimizers
