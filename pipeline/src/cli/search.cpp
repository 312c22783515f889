/*
 * Answers name searches from two tables compiled into the program, without reading files or asking
 * the repository. search_catalog filters a table by substring and notes where the match begins,
 * the command functions rank the hits, and print_best writes the leading ones. Hits are views into
 * the tables, whose string literals last as long as the program, so the lower-cased query can be a
 * temporary.
 */
#include "search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "kestrix/support/lowercase.hpp"

namespace kestrix::cli {
namespace {

// Names must be in lower case: the search compares bytes exactly with a lower-cased query, so a
// capital letter here would never be matched. An action may stand under several packs, as matmul
// does under linalg_blas and linalg_basics, and each row is a hit of its own.
constexpr ShippedAction kShippedActions[] = {
    {"tensor_blas", "concat"},
    {"tensor_blas", "repeat"},
    {"tensor_blas", "roll"},
    {"linalg_blas", "matmul"},
    {"linalg_blas", "dot"},
    {"linalg_blas", "outer"},
    {"linalg_blas", "inv"},
    {"linalg_blas", "det"},
    {"linalg_blas", "qr"},
    {"linalg_blas", "cholesky"},
    {"base", "identity"},
    {"base", "to_tensor"},
    {"audio_basics", "to_audio"},
    {"audio_basics", "to_pcm"},
    {"audio_basics", "to_wav"},
    {"audio_basics", "gain"},
    {"audio_basics", "normalize"},
    {"audio_basics", "biquad_filter"},
    {"audio_basics", "compressor"},
    {"audio_basics", "limiter"},
    {"audio_basics", "noise_gate"},
    {"audio_basics", "stereo_widen"},
    {"audio_basics", "resample"},
    {"audio_basics", "stft"},
    {"audio_basics", "delay"},
    {"image_opencv", "resize"},
    {"image_opencv", "rotate"},
    {"image_opencv", "gaussian_blur"},
    {"image_opencv", "morphology"},
    {"image_opencv", "edge_detect"},
    {"image_opencv", "sharpen"},
    {"image_basics", "to_image"},
    {"image_basics", "resize"},
    {"image_basics", "crop"},
    {"image_basics", "pad"},
    {"image_basics", "color_adjust"},
    {"image_basics", "gaussian_blur"},
    {"image_basics", "edge_detect"},
    {"image_basics", "sharpen"},
    {"image_basics", "threshold"},
    {"image_basics", "rotate"},
    {"image_basics", "flip"},
    {"image_basics", "blend"},
    {"image_basics", "morphology"},
    {"tensor_basics", "reshape"},
    {"tensor_basics", "transpose"},
    {"tensor_basics", "permute"},
    {"tensor_basics", "squeeze"},
    {"tensor_basics", "unsqueeze"},
    {"tensor_basics", "flatten"},
    {"tensor_basics", "concat"},
    {"tensor_basics", "cast"},
    {"tensor_basics", "repeat"},
    {"tensor_basics", "roll"},
    {"math_basics", "add"},
    {"math_basics", "sub"},
    {"math_basics", "mul"},
    {"math_basics", "div"},
    {"math_basics", "clamp"},
    {"math_basics", "pow"},
    {"math_basics", "abs"},
    {"math_basics", "sign"},
    {"math_basics", "sqrt"},
    {"math_basics", "rsqrt"},
    {"math_basics", "exp"},
    {"math_basics", "log"},
    {"math_basics", "sin"},
    {"math_basics", "cos"},
    {"math_basics", "tan"},
    {"math_basics", "neg"},
    {"tensor_stats", "sum"},
    {"tensor_stats", "mean"},
    {"tensor_stats", "var"},
    {"tensor_stats", "std"},
    {"tensor_stats", "min"},
    {"tensor_stats", "max"},
    {"tensor_stats", "argmin"},
    {"tensor_stats", "argmax"},
    {"tensor_stats", "norm"},
    {"tensor_stats", "cumsum"},
    {"nn_basics", "relu"},
    {"nn_basics", "gelu"},
    {"nn_basics", "silu"},
    {"nn_basics", "sigmoid"},
    {"nn_basics", "softmax"},
    {"nn_basics", "log_softmax"},
    {"nn_basics", "tanh"},
    {"nn_basics", "leaky_relu"},
    {"nn_basics", "layer_norm"},
    {"nn_basics", "rms_norm"},
    {"nn_basics", "cosine_similarity"},
    {"nn_basics", "max_pool2d"},
    {"nn_basics", "avg_pool2d"},
    {"linalg_basics", "matmul"},
    {"linalg_basics", "dot"},
    {"linalg_basics", "outer"},
    {"linalg_basics", "trace"},
    {"linalg_basics", "diag"},
    {"linalg_basics", "inv"},
    {"linalg_basics", "det"},
    {"linalg_basics", "qr"},
    {"linalg_basics", "cholesky"},
};
// Adding or removing a row means changing this count too, so a row lost in an edit stops the
// build.
static_assert(std::size(kShippedActions) == 102);

constexpr std::string_view kShippedPlugins[] = {"openblas", "opencv-bridge"};

// The first `limit` of the hits (already ranked), each as one line.
template <class Hit, class Format>
void print_best(const std::vector<Hit>& hits, std::uint64_t limit, render::Console& console,
                Format&& format) {
  // The minimum is taken in 64 bits before the cast, so a huge limit cannot wrap to a small count
  // where std::size_t is narrower. With 3 hits, a limit of 10 prints 3 lines and a limit of 0
  // prints none.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, hits.size()));
  for (std::size_t i = 0; i < count; ++i) console.out.line(format(hits[i]));
}

}  // namespace

std::span<const ShippedAction> shipped_action_catalog() {
  return kShippedActions;
}

std::span<const std::string_view> shipped_plugin_catalog() {
  return kShippedPlugins;
}

// Only the action name is searched, not the pack. An empty query is found at position 0 in every
// row and so returns the whole catalog.
std::vector<ActionHit> search_catalog(std::span<const ShippedAction> catalog, std::string_view query) {
  std::vector<ActionHit> hits;
  for (const ShippedAction& row : catalog) {
    if (auto position = row.action.find(query); position != std::string_view::npos) {
      hits.push_back({row.pack, row.action, position});
    }
  }
  return hits;
}

std::vector<PluginHit> search_catalog(std::span<const std::string_view> catalog, std::string_view query) {
  std::vector<PluginHit> hits;
  for (std::string_view name : catalog) {
    // The position feeds the ranking: b is found at 4 in openblas and at 7 in opencv-bridge.
    if (auto position = name.find(query); position != std::string_view::npos)
      hits.push_back({name, position});
  }
  return hits;
}

CommandResult search_actions(const CliCommand::Search& command, render::Console& console) {
  std::vector<ActionHit> hits =
      search_catalog(shipped_action_catalog(), unicode::to_lowercase(command.query));
  // For the query norm the order is norm and normalize, both at position 0 with the shorter first,
  // then rms_norm at 4 and layer_norm at 6. The pack settles equal names: matmul of linalg_basics
  // comes before that of linalg_blas. No two rows share both pack and action, so the order is
  // fully determined although std::sort is not stable.
  std::sort(hits.begin(), hits.end(), [](const ActionHit& a, const ActionHit& b) {
    return std::tuple(a.position, a.action.size(), a.action, a.pack) <
           std::tuple(b.position, b.action.size(), b.action, b.pack);
  });
  // A search without hits prints nothing and still succeeds.
  print_best(hits, command.limit, console,
             [](const ActionHit& hit) { return fmt::format("{}/latest/{}", hit.pack, hit.action); });
  return {};
}

CommandResult search_plugins(const PluginCommand::Search& command, render::Console& console) {
  std::vector<PluginHit> hits =
      search_catalog(shipped_plugin_catalog(), unicode::to_lowercase(command.query));
  // For the query open both names match at 0, and openblas comes first with 8 bytes against 13.
  std::sort(hits.begin(), hits.end(), [](const PluginHit& a, const PluginHit& b) {
    return std::tuple(a.position, a.name.size(), a.name) < std::tuple(b.position, b.name.size(), b.name);
  });
  print_best(hits, command.limit, console,
             [](const PluginHit& hit) { return fmt::format("{}/latest", hit.name); });
  return {};
}

}  // namespace kestrix::cli
