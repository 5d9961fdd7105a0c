// Sending one reply of the test server, faults included.
#pragma once

#include "tests/support/http_server.h"
#include "tests/support/http_stream.h"

namespace varo::testing {

// Sends the reply; returns true when the connection can carry another
// request. A 200 reply asked for a range of its bytes (range: the request's
// Range field) sends them as 206, unless the reply takes no ranges.
bool sendReply(Stream& stream, const Reply& reply, std::string_view range = "");

}  // namespace varo::testing
