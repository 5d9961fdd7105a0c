// One HTTP exchange on libcurl: a GET for an address, the redirects it
// leads to, and the body of the answer at its end: a 200, or a 206 that
// continues a body kept from an earlier attempt.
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
// Failures that the same run may meet no more later (the network, the
// time, a 5xx or 429 answer) are marked retryable.
struct Failure {
  bool inBody = false;
  Error error;
  long status = 0;          // the status of an answer that ended the exchange, else 0
  bool wrongRange = false;  // a 206 answer that does not continue where the body's bytes end
};

// Fetches address (shown in messages as given) into body, within the
// earlier of deadline and client's time limit for the whole exchange. A body
// that grows past body.max stops the exchange without failing it: see
// body.tooLarge. A body with bytes kept from before (body.from) asks for
// the rest only. On success the body's bytes have all been handed over.
[[nodiscard]] std::expected<void, Failure> exchange(Deadline deadline, const Client& client,
                                                    const std::string& address, Body& body);

// The client a source's requests use: its own, or the default one.
const Client& clientFor(const Client* client);

// The refusal of a body longer than the release allows; what names the
// address or the file.
Error tooLargeError(std::string_view what);

}  // namespace varo::httprel
