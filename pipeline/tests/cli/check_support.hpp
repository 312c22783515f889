#pragma once

// The check command against shape fixture actions installed into a temporary cache (see
// runtime_support.hpp for the sandbox): the pack fx/1.0.0 holds
//   same         any kinds in and out; its shapecheck answers by its arguments
//                (tests/fixtures/shape_action_module.cpp: "ready", "defer", "invalid", ...)
//   tensor_only  Tensor in, Tensor out
//   stack        Composite in, Composite out
//   picture      Image in, Image or Tensor out

#include <filesystem>
#include <string>
#include <string_view>

#include "../runtime/runtime_support.hpp"

namespace kestrix::cli::testing {

using kestrix::testing::RuntimeSandbox;

inline void install_check_fixtures(const std::filesystem::path& root) {
  using kestrix::testing::install_action;
  install_action(root, "fx", "1.0.0", "same", KESTRIX_FIXTURE_SHAPE_ACTION);
  install_action(root, "fx", "1.0.0", "tensor_only", KESTRIX_FIXTURE_SHAPE_ACTION_TENSOR);
  install_action(root, "fx", "1.0.0", "stack", KESTRIX_FIXTURE_SHAPE_ACTION_COMPOSITE);
  install_action(root, "fx", "1.0.0", "picture", KESTRIX_FIXTURE_SHAPE_ACTION_IMAGE);
}

}  // namespace kestrix::cli::testing
