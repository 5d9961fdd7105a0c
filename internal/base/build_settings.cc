/*
 * Turns macros the build may define into linkable constants; the header's extern gives them
 * external linkage.
 */
#include "internal/base/build_settings.h"

#ifndef VARO_TRUSTED_KEY_TEXT
#define VARO_TRUSTED_KEY_TEXT ""
#endif
#ifndef VARO_DEFAULT_BASE_TEXT
#define VARO_DEFAULT_BASE_TEXT ""
#endif

namespace varo {

const char* const kTrustedKey = VARO_TRUSTED_KEY_TEXT;
const char* const kDefaultBase = VARO_DEFAULT_BASE_TEXT;

}  // namespace varo
