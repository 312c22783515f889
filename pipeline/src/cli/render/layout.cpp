/*
 * Renders a rule's title and a tree's root label through render_markup, each ended by a line feed.
 */
#include "kestrix/pipeline/cli/render/layout.hpp"

namespace kestrix::cli::render {

std::string render_rule(std::string_view title, std::size_t, bool styles, std::string_view) {
  return render_markup(title, styles) + "\n";
}

// The reference is to the child just appended, so a caller can hang further nodes below it.
TreeNode& TreeNode::add(std::string child_label) {
  children.push_back({std::move(child_label), {}});
  return children.back();
}

std::string render_tree(const TreeNode& root, std::size_t, bool styles, std::string_view) {
  return render_markup(root.label, styles) + "\n";
}

std::string render_table(const Table&, std::size_t, bool) { return {}; }

std::vector<std::size_t> table_column_widths(const Table& table, std::size_t) {
  return std::vector<std::size_t>(table.columns.size(), 1);
}

}  // namespace kestrix::cli::render
