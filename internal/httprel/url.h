// Addresses and status lines: the text handling around one HTTP exchange.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varo::httprel {

// The address with every byte that a URL cannot carry (control bytes, the
// blank, non-ASCII bytes, and " < > \ ^ ` { | }) percent-encoded, so that
// an address typed with such a byte is still sent as typed. Everything else,
// "%" included, is left as it is.
std::string escapeAddress(std::string_view address);

// The standard reason phrase of an HTTP status code, or "" when the code
// has none.
std::string_view reasonPhrase(long code);

// The status as messages show it: the code, a blank and the reason phrase
// the server sent (as shownText shows it), or the standard one when it
// sent none.
std::string statusText(long code, std::string_view reason);

// A URL taken apart far enough to be sent or redirected from.
struct Url {
  std::string text;    // the whole URL, normalised
  std::string scheme;  // in lower case
};

// The address with the password of its user information replaced by
// "***" (https://someone:***@host/...); the user name stays, so that the
// person at the console still sees which account was used. Anything that
// is no address with a password comes back unchanged.
std::string hidePassword(std::string_view address);

// An address as messages show it: without its password, and as shownText
// shows a text from outside. Requests always use the real address.
std::string shownAddress(std::string_view address);

// Parses an absolute URL.
[[nodiscard]] Result<Url> parseUrl(const std::string& text);

// Resolves a redirect's Location text against the URL that answered.
[[nodiscard]] Result<Url> resolveUrl(const std::string& base, std::string_view location);

// The text with ASCII letters in lower case.
std::string lowerAscii(std::string text);

// The text without blanks, tabs and line ends at either end.
std::string_view trimBlanks(std::string_view text);

// True for the schemes a release may be fetched over: http and https.
bool allowedScheme(std::string_view scheme);

}  // namespace varo::httprel
