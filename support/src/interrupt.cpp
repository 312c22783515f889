#include "kestrix/support/interrupt.hpp"

#include "kestrix/support/os/threads.hpp"

namespace kestrix {
namespace {

KESTRIX_THREAD_STATE ScopedInterruptCheck* current_check = nullptr;

// The shortest time between two checks during a wait: leaving the wait may itself wait (for the
// interpreter lock while another thread runs), which must not slow a transfer down.
constexpr std::chrono::milliseconds kWaitCheckInterval{20};

// Steps of a long loop between two asks: a few milliseconds of the shortest steps.
constexpr std::size_t kStepsPerPoll = 4096;

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check, WaitHooks hooks)
    : check_(check), hooks_(hooks), outer_(current_check) {
  current_check = this;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
  current_check = outer_;
}

BlockingWait::BlockingWait() : scope_(current_check) {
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

bool ScopedInterruptCheck::ask() {
  if (!waiting_) return check_();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_wait_check_ < kWaitCheckInterval) return false;
  last_wait_check_ = now;
  // Out of the wait for the check, and back in afterwards, also when the check throws. A leave
  // that never returns leaves the scope out of its wait.
  waiting_ = false;
  hooks_.leave();
  struct BackIn {
    ScopedInterruptCheck& scope;
    ~BackIn() noexcept(false) {
      scope.hooks_.enter();
      scope.waiting_ = true;
    }
  } back_in{*this};
  return check_();
}

bool interrupt_requested() {
  ScopedInterruptCheck* scope = current_check;
  if (scope == nullptr) return false;
  if (!scope->interrupted_) scope->interrupted_ = scope->ask();
  return scope->interrupted_;
}

bool interrupt_polled() {
  ScopedInterruptCheck* scope = current_check;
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
  return current_check != nullptr && current_check->interrupted();
}

}  // namespace kestrix
