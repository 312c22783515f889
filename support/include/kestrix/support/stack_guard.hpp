#pragma once

// Recursion deeper than any thread's stack: every recursive walk of the pipeline language (parsing, copying,
// comparing and validating nested blocks and Composite types) enters its next level through
// with_stack_guard. While enough stack is left the function runs in place; otherwise it runs to completion
// on a freshly mapped stack segment of the same thread and its result (or exception) comes back. A
// segment the system has no memory for ends the walk with std::bad_alloc, as any failed allocation
// would, so no walk under the guard may run inside a noexcept function; a release of a deep tree, which
// cannot fail, takes no segment at all (tree_release.hpp).

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrix {

// Size of a fresh segment (a guard page below it comes on top).
inline constexpr std::size_t kStackSegmentSize = std::size_t{1} << 20;
// On the thread's own stack a segment starts when less than this is left.
inline constexpr std::size_t kThreadStackReserve = std::size_t{1} << 20;
// Inside one of our own segments the next one starts when less than this is left. It is smaller than
// the thread-stack reserve: with a 1 MiB reserve in a 1 MiB segment, every level would take a segment.
inline constexpr std::size_t kSegmentReserve = std::size_t{256} << 10;

// True while the current stack has enough room left to recurse in place. Room is stack the system has
// mapped: a thread's stack that the system maps as it is used (the main thread's) is extended here
// first, a few MiB at a time, and counts for no more than the system grants.
bool stack_has_room();
// Bytes left below the current frame on the stack in use, as far as it is mapped, or nothing when
// that cannot be told.
std::optional<std::size_t> remaining_stack();
// Runs fn(context) on a fresh segment and returns when it is done; an exception thrown by fn is carried
// back and rethrown here. Throws std::bad_alloc, without calling fn, when no segment can be mapped.
void run_on_fresh_stack(void (*fn)(void*), void* context);
// Segments mapped by this thread so far (for tests and benchmarks).
std::size_t stack_segments_created();

// Runs f() under the guard. f returns a value (not a reference) or nothing.
template <class F>
std::invoke_result_t<F&> with_stack_guard(F&& f) {
  using R = std::invoke_result_t<F&>;
  if (stack_has_room()) return f();
  if constexpr (std::is_void_v<R>) {
    run_on_fresh_stack([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
  } else {
    struct Call {
      std::remove_reference_t<F>* f;
      std::optional<R> result;
    } call{&f, std::nullopt};
    run_on_fresh_stack(
        [](void* p) {
          auto* c = static_cast<Call*>(p);
          c->result.emplace((*c->f)());
        },
        &call);
    return std::move(*call.result);
  }
}

}  // namespace kestrix
