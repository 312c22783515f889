#include "kestrix/pipeline/render/markup_console.hpp"

namespace kestrix::render {

void MarkupConsole::print(std::string_view markup) {
  std::string text;
  for (const StyledText& line : StyledText::from_markup(markup).wrap(out_->width())) {
    text.append(line.render(out_->styles())).push_back('\n');
  }
  out_->write(text);
}

void MarkupConsole::empty_line() {
  out_->line("");
}

void MarkupConsole::rule(std::string_view title) {
  out_->write(render_rule(title, out_->width(), out_->styles()));
}

void MarkupConsole::tree(const TreeNode& root) {
  out_->write(render_tree(root, out_->width(), out_->styles()));
}

void MarkupConsole::table(const Table& table) {
  // Written in blocks as it is drawn, so that a table of many rows is never held drawn as a whole.
  constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
  std::string block;
  write_table(table, out_->width(), out_->styles(), [&](std::string_view lines) {
    block.append(lines);
    if (block.size() < kBlockBytes) return;
    out_->write(block);
    block.clear();
  });
  out_->write(block);
}

}  // namespace kestrix::render
