// Which proxy a request goes through, for messages: libcurl chooses and
// uses the proxy itself, from the same environment variables.
#pragma once

#include <string>
#include <string_view>

namespace varo::httprel {

// The proxy that the environment names for url (http_proxy for http, and
// https_proxy or HTTPS_PROXY for https, else all_proxy or ALL_PROXY), shown
// without its user name and password; "" when none is set or no_proxy
// (NO_PROXY) exempts url's host.
std::string proxyFor(const std::string& url);

// A proxy setting as messages show it: the address without its user
// information.
std::string shownProxy(std::string_view setting);

}  // namespace varo::httprel
