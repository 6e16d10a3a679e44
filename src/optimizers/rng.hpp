// The seeded random source of one optimization: a ChaCha12 keystream keyed from
// the 64-bit seed through PCG32, and the exact derivation of every kind of draw.
// Every bit is fixed so that a training is reproduced by its seed everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zelvara_optimizers {

namespace chacha {

using Block = std::array<std::uint32_t, 16>;
using Key = std::array<std::uint32_t, 8>;

// The block function: `rounds` rounds (an even number; column and diagonal
// rounds alternate) over `input`, then the input added word by word.
Block block(const Block& input, unsigned rounds);

// The input words of block `counter`: the constants, the key, the 64-bit
// counter (low word first) and a zero 64-bit nonce.
Block input_words(const Key& key, std::uint64_t counter);

}  // namespace chacha

// The eight key words PCG32 (XSH-RR) produces from `seed` as its initial state.
chacha::Key pcg32_key(std::uint64_t seed);

// The ChaCha12 keystream of `key` from block 0 on, word by word.
class ChaCha12Stream {
 public:
  static constexpr unsigned kRounds = 12;
  static constexpr std::size_t kBlocksPerRefill = 4;

  explicit ChaCha12Stream(const chacha::Key& key) : key_(key) {}

  std::uint32_t next_word() {
    if (pos_ == buffer_.size()) refill();
    return buffer_[pos_++];
  }

 private:
  void refill();

  chacha::Key key_;
  std::uint64_t next_block_ = 0;
  std::array<std::uint32_t, 16 * kBlocksPerRefill> buffer_{};
  std::size_t pos_ = buffer_.size();
};

// p × 2^64 truncated: the bound below which a drawn 64-bit value is a success.
std::uint64_t bernoulli_threshold(double p);

// The random source of one optimization. Seeded, it owns a keystream keyed from
// the seed; unseeded, it draws from the calling thread's own keystream, keyed
// once from operating-system entropy (not reproducible).
class OptRng {
 public:
  explicit OptRng(std::optional<std::uint64_t> seed);
  OptRng(const OptRng&) = delete;
  OptRng& operator=(const OptRng&) = delete;

  bool seeded() const { return own_.has_value(); }

  std::uint32_t draw_u32() { return stream_->next_word(); }
  // Low word first, high word second.
  std::uint64_t draw_u64() {
    const std::uint64_t lo = stream_->next_word();
    const std::uint64_t hi = stream_->next_word();
    return lo | (hi << 32);
  }
  // In [low, high); requires low < high with a finite span.
  double draw_uniform(double low, double high);
  // In [0, 1), a multiple of 2^-53.
  double draw_unit();
  // In [low, high], both ends included; requires low <= high.
  std::uint32_t draw_index(std::uint32_t low, std::uint32_t high);
  // True with probability p; requires 0 <= p < 1. One draw_u64 per call.
  bool draw_bernoulli(double p);
  // `amount` distinct indices below `length`, in Floyd's shuffled order;
  // requires amount <= length <= 2^32.
  std::vector<std::size_t> sample_distinct(std::size_t length, std::size_t amount);

 private:
  std::optional<ChaCha12Stream> own_;
  ChaCha12Stream* stream_;
};

// Runs `body` with the random source of `seed`, made before the body starts and
// destroyed when it returns; returns the body's result.
template <typename Body>
decltype(auto) with_seeded_rng(std::optional<std::uint64_t> seed, Body&& body) {
  OptRng rng(seed);
  return std::forward<Body>(body)(rng);
}

}  // namespace zelvara_optimizers
