#pragma once

namespace zelvara_support {

// A visitor built from lambdas, for std::visit.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace zelvara_support
