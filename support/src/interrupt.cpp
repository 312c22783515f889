#include "kestrix/support/interrupt.hpp"

namespace kestrix {
namespace {

thread_local ScopedInterruptCheck* current_check = nullptr;

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) : check_(check), outer_(current_check) {
  current_check = this;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
  current_check = outer_;
}

bool interrupt_requested() {
  ScopedInterruptCheck* scope = current_check;
  if (scope == nullptr) return false;
  if (!scope->interrupted_) scope->interrupted_ = scope->check_();
  return scope->interrupted_;
}

std::expected<void, std::string> stop_if_interrupted() {
  if (interrupt_requested()) return std::unexpected(std::string(kInterruptedMessage));
  return {};
}

bool interrupt_seen() {
  return current_check != nullptr && current_check->interrupted();
}

}  // namespace kestrix
