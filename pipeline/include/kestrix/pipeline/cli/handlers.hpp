#pragma once

// The command handlers this build registers with the dispatcher.

namespace kestrix::cli {

struct Handlers;

// The handlers of this build, one per command (handlers.cpp).
const Handlers& default_handlers();

}  // namespace kestrix::cli
