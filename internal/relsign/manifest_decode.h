// The JSON decoding of manifest.json, apart from its validation.
#pragma once

#include <string_view>

#include "internal/relsign/relsign.h"

namespace varo::relsign {

// Decodes the first JSON value of bytes into a manifest without validating
// it; whatever follows that value is not looked at. The error's text is the
// decoder's own: "EOF", "unexpected EOF", a syntax error, "json: unknown
// field \"x\"" or a wrong type. A syntax error anywhere in the value wins;
// otherwise the first unknown key or wrong type in the document's order.
[[nodiscard]] Result<Manifest> decodeManifest(std::string_view bytes);

}  // namespace varo::relsign
