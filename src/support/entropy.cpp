/*
 * Reads kernel randomness through getrandom and shapes it into integers and UUID text.
 */
#include "support/entropy.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "support/fault.hpp"

namespace zelvara_support {

void entropy_bytes(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // A call may deliver fewer bytes than asked, so each round resumes at `got`.
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fault(std::string("operating-system entropy is unavailable: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
}

std::uint64_t entropy_u64() {
  std::uint64_t value = 0;
  entropy_bytes(std::as_writable_bytes(std::span(&value, 1)));
  return value;
}

std::string uuid_v4() {
  unsigned char b[16];
  entropy_bytes(std::as_writable_bytes(std::span(b)));
  // Fixes the version and variant bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Four dashes and 32 digits make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace zelvara_support
