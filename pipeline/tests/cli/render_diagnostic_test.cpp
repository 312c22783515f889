#include <gtest/gtest.h>

#include "kestrix/pipeline/cli/render/diagnostic.hpp"

namespace kestrix::cli::render {
namespace {
}  // namespace
}  // namespace kestrix::cli::render
