#pragma once

// Markup written to a terminal or a captured stream: lines, rules, trees and tables, wrapped to the
// stream's width and styled only where the stream allows it.

#include <string_view>

#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/render/layout.hpp"

namespace kestrix::render {

// Writes markup to one output stream at its width, with styles only where the stream allows them.
class MarkupConsole {
 public:
  explicit MarkupConsole(OutputStream& out) : out_(&out) {}

  // One markup line; a line wider than the stream wraps at spaces.
  void print(std::string_view markup);
  void empty_line();
  void rule(std::string_view title);
  void tree(const TreeNode& root);
  void table(const Table& table);

  std::size_t width() const { return out_->width(); }
  OutputStream& stream() { return *out_; }

 private:
  OutputStream* out_;
};

}  // namespace kestrix::render
