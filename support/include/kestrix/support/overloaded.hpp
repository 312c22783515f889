#pragma once

// One visitor made of several lambdas, for std::visit over a variant: each alternative goes to the
// lambda that takes it.

namespace kestrix {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace kestrix
