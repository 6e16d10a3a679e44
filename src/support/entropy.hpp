// Operating-system entropy, and identifiers made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelvara_support {

// Fills `out` from the operating system's entropy source; failing to read it is a fault.
void entropy_bytes(std::span<std::byte> out);

// A fresh 64-bit value from the operating system's entropy source.
std::uint64_t entropy_u64();

// A random (version 4, variant 1) UUID in its lower-case 8-4-4-4-12 text form.
std::string uuid_v4();

}  // namespace zelvara_support
