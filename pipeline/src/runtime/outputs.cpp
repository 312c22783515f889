/*
 * Reduces the outputs of a run to a single payload, or to an execution error that tells a run that
 * emitted nothing from one that emitted several.
 */
#include "kestrix/pipeline/runtime/outputs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace kestrix {

std::expected<Payload, PipelineError> take_single_output(OutputMap outputs) {
  // The map is held by value, so its payload can be moved out.
  if (outputs.size() == 1) return std::move(outputs.begin()->second);
  if (outputs.empty()) {
    return std::unexpected(PipelineError::execution(
        "Pipeline did not emit any outputs (ensure returning flows end with '>> emit')"));
  }
  // Two or more outputs remain here; they are listed in the map's own order.
  std::vector<std::string> names;
  names.reserve(outputs.size());
  for (const auto& entry : outputs) names.push_back(entry.first);
  return std::unexpected(PipelineError::execution(fmt::format(
      "Expected a single emitted output, but pipeline emitted {} outputs: [{}]. Access individual outputs by "
      "name via .get(\"name\") or [\"name\"].",
      outputs.size(), fmt::join(names, ", "))));
}

}  // namespace kestrix
