#pragma once

// The single-assignment and emit rules that every parsed pipeline must pass before it is compiled,
// prepared or checked. Reads only the parameters and flows of the Program.

#include <expected>
#include <string>

#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// Success, or the message of the first violation (the runtime reports it as its Compile error).
std::expected<void, std::string> validate_semantics(const Program& program);

}  // namespace kestrix
