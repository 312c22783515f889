/*
 * Rebuilds composite types component by component and searches types for arguments, entering each
 * nested level through the stack guard.
 */
#include "type_copy.hpp"

#include <vector>

#include "kestrix/support/stack_guard.hpp"

namespace kestrix {

PayloadType copy_type(const PayloadType& type) {
  if (type.variant != PayloadType::Variant::CompositeOf) return type;  // no components: a shallow copy
  std::vector<PayloadType> components;
  components.reserve(type.components.size());
  for (const PayloadType& component : type.components) {
    components.push_back(with_stack_guard([&component] { return copy_type(component); }));
  }
  return PayloadType::composite_of(std::move(components));
}

std::optional<PayloadType> copy_type(const std::optional<PayloadType>& type) {
  if (!type) return std::nullopt;
  return copy_type(*type);
}

bool holds_arg_type(const PayloadType& type) {
  if (type.variant == PayloadType::Variant::Arg) return true;
  for (const PayloadType& component : type.components) {
    // The search ends at the first component that holds an argument; a type without components,
    // unless itself an argument, gives false.
    if (with_stack_guard([&component] { return holds_arg_type(component); })) return true;
  }
  return false;
}

}  // namespace kestrix
