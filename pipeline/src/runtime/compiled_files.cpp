#include "kestrix/pipeline/runtime/compiled_files.hpp"

#include <algorithm>
#include <variant>

#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

namespace kestrix {
namespace {

// Records the files `in_root` names in each root, in order, up to the first root that holds any,
// and gives that root (null when none does).
template <class InRoot>
const std::filesystem::path* add_up_to_first_holding(CompiledFiles& files,
                                                     const std::vector<std::filesystem::path>& roots,
                                                     InRoot in_root) {
  for (const std::filesystem::path& root : roots) {
    bool held = false;
    for (std::filesystem::path& path : in_root(root)) {
      std::optional<FileStamp> stamp = file_stamp(path);
      held = held || stamp.has_value();
      files.files.emplace_back(std::move(path), stamp);
    }
    if (held) return &root;
  }
  return nullptr;
}

std::vector<std::filesystem::path> binary_and_receipt(std::filesystem::path binary) {
  std::filesystem::path receipt = receipt_path(binary);
  return {std::move(binary), std::move(receipt)};
}

}  // namespace

bool CompiledFiles::unchanged() const {
  return std::ranges::all_of(files, [](const auto& file) { return file_stamp(file.first) == file.second; });
}

std::optional<CompiledFiles> compiled_files(const Pipeline& pipeline, const SearchPaths& paths) {
  CompiledFiles files;
  for (const ImportDecl& import : pipeline.program.imports) {
    std::visit(
        [&](const auto& data) {
          add_up_to_first_holding(files, paths.action_roots, [&](const std::filesystem::path& root) {
            return std::vector<std::filesystem::path>{catalog_path(root, data.pack, data.version)};
          });
        },
        import.data);
  }
  // Several names may call one action; the map's order is the same for one pipeline every time.
  std::vector<const ActionInstance*> actions;
  for (const auto& [name, instance] : pipeline.actions) {
    if (std::ranges::none_of(
            actions, [&](const ActionInstance* seen) { return seen->identity == instance->identity; }))
      actions.push_back(instance.get());
  }
  for (const ActionInstance* action : actions) {
    const std::filesystem::path* root =
        add_up_to_first_holding(files, paths.action_roots, [&](const std::filesystem::path& root) {
          return binary_and_receipt(artifact_path(root, action->identity));
        });
    // Read after the stamps: a receipt replaced later changes its stamp.
    if (root == nullptr) return std::nullopt;
    auto receipt = read_action_receipt(receipt_path(artifact_path(*root, action->identity)));
    if (!receipt || receipt->sha256 != action->receipt.sha256) return std::nullopt;
  }
  // The declarations were checked when the pipeline was compiled.
  if (auto plugins = check_plugin_declarations(pipeline.program.plugins)) {
    for (const auto& [name, identity] : *plugins) {
      add_up_to_first_holding(files, paths.plugin_roots, [&](const std::filesystem::path& root) {
        return binary_and_receipt(plugin_path(root, identity));
      });
    }
  }
  return files;
}

}  // namespace kestrix
