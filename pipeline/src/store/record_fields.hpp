#pragma once

#include "kestrix/support/json_reader.hpp"

// Field readers shared by the store's record readers.
namespace kestrix {

using json::string_into;

}  // namespace kestrix
