/*
 * Turns a snapshot of a compiled action into a LoadedAction. It loads the library through the
 * LibraryCache, looks up the exported symbols, calls the module for its input and output kinds,
 * and checks that the plugins it declares are those its receipt lists. The first step that fails
 * ends the binding with a message. The result carries the function pointers together with the
 * library they were looked up in, and they are of use only while that library stays loaded.
 */
#include "kestrix/pipeline/runtime/action_binding.hpp"

#include <fmt/format.h>

#include <vector>

#include "kestrix/core_types/received.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix {
namespace {

// Copies the module's (name, version requirement) pairs, then hands the list back to the module.
// A list that cannot be read is refused.
std::expected<std::vector<Requirement>, std::string> take_required_plugins(
    ffi::kx_required_plugins_fn get_required_plugins) {
  ffi::FfiVec list{};
  get_required_plugins(&list);
  auto pairs = take_text_pairs(list);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::vector<Requirement> requirements;
  requirements.reserve(pairs->size());
  // `pairs` is a local copy, so its strings can be moved out. The module's order is kept, because
  // the caller compares the whole list with the receipt's.
  for (auto& [name, version] : *pairs) requirements.push_back({std::move(name), std::move(version)});
  return requirements;
}

}  // namespace

std::expected<LoadedAction, std::string> bind_action_symbols(const ArtifactIdentity& identity,
                                                             ArtifactReceipt receipt,
                                                             const Snapshot& snapshot,
                                                             LibraryCache& libraries) {
  const std::filesystem::path& snapshot_path = snapshot.path();
  auto library = libraries.load(snapshot);
  if (!library) {
    return std::unexpected(fmt::format("Failed to dlopen '{}' ({}): {}", identity.action(),
                                       text::escape_controls(snapshot_path.native()),
                                       text::escape_controls(library.error())));
  }
  const Library& module = **library;

  auto shapecheck = module.symbol("shapecheck");
  if (!shapecheck)
    return std::unexpected(
        fmt::format("Missing mandatory shapecheck export: {}", text::escape_controls(shapecheck.error())));
  // Shared by the symbols looked up below; shapecheck, tested above, has a message of its own.
  auto missing = [&](std::string_view name, const std::string& why) {
    return std::unexpected(fmt::format("Missing '{}' symbol in '{}': {}", name,
                                       text::escape_controls(snapshot_path.native()),
                                       text::escape_controls(why)));
  };
  auto input_type = module.symbol("get_input_type");
  if (!input_type) return missing("get_input_type", input_type.error());
  auto output_type = module.symbol("get_output_type");
  if (!output_type) return missing("get_output_type", output_type.error());
  auto process = module.symbol("process");
  if (!process) return missing("process", process.error());

  // The casts take the module's word for each signature, since a symbol lookup gives only an
  // address. The kinds are read once here and stored, so later users need not call the module
  // again.
  const std::uint8_t input_kinds = reinterpret_cast<ffi::kx_kind_fn>(*input_type)();
  const std::uint8_t output_kinds = reinterpret_cast<ffi::kx_kind_fn>(*output_type)();

  // The export is optional: without it `declared` stays empty, which matches only a receipt that
  // lists no plugins.
  std::vector<Requirement> declared;
  if (auto get_required_plugins = module.symbol("get_required_plugins")) {
    auto taken = take_required_plugins(reinterpret_cast<ffi::kx_required_plugins_fn>(*get_required_plugins));
    if (!taken) {
      return std::unexpected(fmt::format("Action {} returned an unreadable plugin list ({}); rebuild it",
                                         format_artifact_identity(identity), taken.error()));
    }
    declared = std::move(*taken);
  }
  // Vectors compare element by element, so order counts: a module declaring a, b does not match a
  // receipt listing b, a.
  if (declared != receipt.plugins) {
    return std::unexpected(
        fmt::format("Plugin metadata does not match action {}; rebuild or run kestrix prep",
                    format_artifact_identity(identity)));
  }

  // No plugin handle is set here; instantiate_action adds one for each pipeline's own plugins.
  ActionEntries entries;
  entries.name = identity.action();
  entries.shapecheck = reinterpret_cast<ffi::kx_shapecheck_fn>(*shapecheck);
  entries.process = reinterpret_cast<ffi::kx_process_fn>(*process);
  return LoadedAction{
      .entries = std::move(entries),
      .identity = identity,
      .receipt = std::move(receipt),
      .snapshot_path = snapshot_path,
      .library = std::move(*library),
      .input_kinds = input_kinds,
      .output_kinds = output_kinds,
  };
}

}  // namespace kestrix
