// Readers of a call's arguments that several consumers of the tree share.

#include "kestrix/parser/syntax.hpp"

namespace kestrix {

const SyntaxValue* named_argument(const std::vector<std::pair<std::string, SyntaxValue>>& named,
                                  std::string_view name) {
  for (const auto& [argument, value] : named) {
    if (argument == name) return &value;
  }
  return nullptr;
}

const SyntaxValue* emit_name_argument(const Step::Call& call) {
  if (!call.positional.empty()) return &call.positional.front();
  return named_argument(call.named, "name");
}

}  // namespace kestrix
