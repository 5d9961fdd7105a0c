// One HTTP exchange on libcurl: a GET for an address, the redirects it
// leads to, and the body of the 200 answer at its end.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httprel/body.h"
#include "internal/httprel/httprel.h"
#include "internal/httprel/url.h"

namespace varo::httprel {

// How an exchange failed. Before a 200 answer began (the request could not
// be made or sent, a redirect was refused, another status came back, the
// file could not be opened) the error is complete and is passed up as it
// is; once the body was under way it is the cause, for the caller to say
// what was being read.
struct Failure {
  bool inBody = false;
  Error error;
};

// Fetches address (shown in messages as given) into body, within the
// earlier of deadline and client's time limit for the whole exchange. A body
// that grows past body.max stops the exchange without failing it: see
// body.tooLarge. On success the body's bytes have all been handed over,
// and the file, if one was opened, is still open.
[[nodiscard]] std::expected<void, Failure> exchange(Deadline deadline, const Client& client,
                                                    const std::string& address, Body& body);

// The client a source's requests use: its own, or the default one.
const Client& clientFor(const Client* client);

// The refusal of a body longer than the release allows; what names the
// address or the file.
Error tooLargeError(std::string_view what);

}  // namespace varo::httprel
