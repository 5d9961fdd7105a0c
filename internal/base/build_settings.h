// The two settings fixed when the program is built.
#pragma once

namespace varo {

// The trusted public keys as standard base64 text, separated by commas;
// may be empty.
extern const char* const kTrustedKey;
// The default release address; may be empty.
extern const char* const kDefaultBase;

}  // namespace varo
