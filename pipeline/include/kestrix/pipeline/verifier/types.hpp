#pragma once

// Declared parameter types in the checker's terms: the type of an annotation, the payload a
// literal default becomes, and whether a run binds it.

#include <expected>
#include <optional>
#include <string>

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

// What a run binds a parameter to when it has no input, under its declared `type`: nothing when
// there is no default or the type cannot hold the literal (the parameter stays unbound); the default's
// payload when it passes the type test the run applies to every input; else that test's refusal.
// The check and the run judge a default by this one rule, so the check never passes a default the
// run refuses.
std::expected<std::optional<Payload>, std::string> default_binding(const ParamDecl& param,
                                                                   const PayloadType& type);

}  // namespace kestrix
