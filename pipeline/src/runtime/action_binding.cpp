#include "kestrix/pipeline/runtime/action_binding.hpp"

#include <fmt/format.h>

#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"

namespace kestrix {
namespace {

// Copies the module's (name, version requirement) pairs, then hands the list back to the module.
std::vector<Requirement> take_required_plugins(ffi::kx_required_plugins_fn get_required_plugins) {
  ffi::FfiVec list{};
  get_required_plugins(&list);
  std::vector<Requirement> requirements;
  const auto* pairs = static_cast<const ffi::FfiStringPair*>(list.data);
  for (std::uint64_t i = 0; i < list.length; ++i) {
    requirements.push_back({std::string(text_view(pairs[i].first)), std::string(text_view(pairs[i].second))});
  }
  if (list.table != nullptr) list.table->destroy(&list);
  return requirements;
}

}  // namespace

std::expected<LoadedAction, std::string> bind_action_symbols(const ArtifactIdentity& identity,
                                                             ArtifactReceipt receipt,
                                                             const std::filesystem::path& snapshot_path,
                                                             LibraryCache& libraries) {
  auto library = libraries.load(snapshot_path);
  if (!library) {
    return std::unexpected(fmt::format("Failed to dlopen '{}' ({}): {}", identity.action,
                                       snapshot_path.native(), library.error()));
  }
  const Library& module = **library;

  auto shapecheck = module.symbol("shapecheck");
  if (!shapecheck)
    return std::unexpected(fmt::format("Missing mandatory shapecheck export: {}", shapecheck.error()));
  auto missing = [&](std::string_view name, const std::string& why) {
    return std::unexpected(fmt::format("Missing '{}' symbol in '{}': {}", name, snapshot_path.native(), why));
  };
  auto input_type = module.symbol("get_input_type");
  if (!input_type) return missing("get_input_type", input_type.error());
  auto output_type = module.symbol("get_output_type");
  if (!output_type) return missing("get_output_type", output_type.error());
  auto process = module.symbol("process");
  if (!process) return missing("process", process.error());

  const std::uint8_t input_kinds = reinterpret_cast<ffi::kx_kind_fn>(*input_type)();
  const std::uint8_t output_kinds = reinterpret_cast<ffi::kx_kind_fn>(*output_type)();

  std::vector<Requirement> declared;
  if (auto get_required_plugins = module.symbol("get_required_plugins")) {
    declared = take_required_plugins(reinterpret_cast<ffi::kx_required_plugins_fn>(*get_required_plugins));
  }
  if (declared != receipt.plugins) {
    return std::unexpected(
        fmt::format("Plugin metadata does not match action {}; rebuild or run kestrix prep",
                    format_artifact_identity(identity)));
  }

  LoadedAction loaded{
      .entries = {.name = identity.action,
                  .shapecheck = reinterpret_cast<ffi::kx_shapecheck_fn>(*shapecheck),
                  .process = reinterpret_cast<ffi::kx_process_fn>(*process),
                  .plugins = std::nullopt},
      .identity = identity,
      .receipt = std::move(receipt),
      .snapshot_path = snapshot_path,
      .library = std::move(*library),
      .input_kinds = input_kinds,
      .output_kinds = output_kinds,
  };
  return loaded;
}

}  // namespace kestrix
