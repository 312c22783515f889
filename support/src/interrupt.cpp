#include "kestrix/support/interrupt.hpp"

#include "kestrix/support/os/threads.hpp"

namespace kestrix {
namespace {

KESTRIX_THREAD_STATE CommandScope* current_scope = nullptr;

// The shortest time between two checks during a wait: leaving the wait may itself wait (for the
// interpreter lock while another thread runs), which must not slow a transfer down.
constexpr std::chrono::milliseconds kWaitCheckInterval{20};

// Steps of a long loop between two asks: a few milliseconds of the shortest steps.
constexpr std::size_t kStepsPerPoll = 4096;

}  // namespace

CommandScope::CommandScope(InterruptCheck check, WaitHooks hooks)
    : check_(check), hooks_(hooks), outer_(current_scope) {
  current_scope = this;
}

CommandScope::~CommandScope() {
  current_scope = outer_;
}

BlockingWait::BlockingWait() : scope_(current_scope) {
  if (scope_ == nullptr || scope_->hooks_.enter == nullptr || scope_->waiting_) {
    scope_ = nullptr;
    return;
  }
  scope_->hooks_.enter();
  scope_->waiting_ = true;
}

BlockingWait::~BlockingWait() noexcept(false) {
  if (scope_ == nullptr || !scope_->waiting_) return;
  // Marked first: a leave that never returns (a forced unwind) is not attempted twice.
  scope_->waiting_ = false;
  scope_->hooks_.leave();
}

bool CommandScope::ask() {
  if (!waiting_) return check_();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_wait_check_ < kWaitCheckInterval) return false;
  last_wait_check_ = now;
  // Out of the wait for the check, and back in afterwards, also when the check throws. A leave
  // that never returns leaves the scope out of its wait.
  waiting_ = false;
  hooks_.leave();
  struct BackIn {
    CommandScope& scope;
    ~BackIn() noexcept(false) {
      scope.hooks_.enter();
      scope.waiting_ = true;
    }
  } back_in{*this};
  return check_();
}

bool interrupt_requested() {
  CommandScope* scope = current_scope;
  if (scope == nullptr) return false;
  if (!scope->interrupted_) scope->interrupted_ = scope->ask();
  return scope->interrupted_;
}

bool interrupt_polled() {
  CommandScope* scope = current_scope;
  if (scope == nullptr) return false;
  if (scope->interrupted_) return true;
  if (++scope->steps_ < kStepsPerPoll) return false;
  scope->steps_ = 0;
  return interrupt_requested();
}

std::expected<void, std::string> stop_if_interrupted() {
  if (interrupt_requested()) return std::unexpected(std::string(kInterruptedMessage));
  return {};
}

bool interrupt_seen() {
  return current_scope != nullptr && current_scope->interrupted();
}

}  // namespace kestrix
