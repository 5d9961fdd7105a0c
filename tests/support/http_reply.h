// Sending one reply of the test server, faults included.
#pragma once

#include "tests/support/http_server.h"
#include "tests/support/http_stream.h"

namespace varo::testing {

// Sends the reply; returns true when the connection can carry another
// request.
bool sendReply(Stream& stream, const Reply& reply);

}  // namespace varo::testing
