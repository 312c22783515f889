#pragma once

// Declared parameter types in the checker's terms: the type of an annotation, and the payload a
// literal default becomes.

#include <optional>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// The checker's type of a declared parameter type, one to one.
PayloadType annotation_to_type(const TypeAnnotation& annotation);

// The payload a parameter's literal default becomes under its declared type, or nothing when
// the parameter has no default or its type cannot hold it. A Bytes parameter takes the
// literal's text as bytes.
std::optional<Payload> default_literal_to_payload(const ParamDecl& param);

}  // namespace kestrix
