/*
 * Works out which proxy setting applies to a URL. The URL is parsed for its scheme and host: the
 * scheme picks the variables to look up, the host is held against the no_proxy list, and a setting
 * that remains has its user information cut off. Finding no proxy and failing to parse the URL
 * both give an empty string.
 */
#include "internal/httprel/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "internal/base/text.h"
#include "internal/httprel/url.h"

namespace varo::httprel {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* t) const { curl_free(t); }
};

std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

std::string upperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Whether a no_proxy list exempts host: "*", or an entry equal to the host
// or to one of its parent domains, a leading dot ignored.
bool exempt(std::string_view list, std::string host) {
  host = lowerAscii(std::move(host));
  // libcurl hands out an IPv6 host in brackets, while list entries are compared without them.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (trimBlanks(list) == "*") return true;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = std::min(list.find_first_of(", ", at), list.size());
    std::string entry = lowerAscii(std::string(list.substr(at, end - at)));
    at = end + 1;
    if (entry.starts_with('.')) entry.erase(0, 1);
    // Two separators in a row, as in "a, b", leave an empty entry between them.
    if (entry.empty()) continue;
    // The dot in front keeps the match on whole labels: "example.com" exempts "cdn.example.com"
    // but not "notexample.com".
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

std::string shownProxy(std::string_view setting) {
  size_t start = setting.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = std::min(setting.find_first_of("/?#", start), setting.size());
  size_t at = setting.substr(start, end - start).rfind('@');
  std::string out(setting.substr(0, start));
  out += at == std::string_view::npos ? setting.substr(start) : setting.substr(start + at + 1);
  return shownText(out);
}

std::string proxyFor(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  std::unique_ptr<char, TextFree> ownScheme(scheme), ownHost(host);
  if (scheme == nullptr || host == nullptr) return "";

  // As libcurl reads them: http_proxy only in lower case, since a CGI
  // program's HTTP_PROXY comes from the request.
  std::string name = lowerAscii(scheme) + "_proxy";
  std::string setting = env(name);
  // A variable that is set but empty counts as unset and the search moves on.
  if (setting.empty() && name != "http_proxy") setting = env(upperAscii(name));
  if (setting.empty()) setting = env("all_proxy");
  if (setting.empty()) setting = env("ALL_PROXY");
  if (setting.empty()) return "";
  std::string noProxy = env("no_proxy");
  if (noProxy.empty()) noProxy = env("NO_PROXY");
  if (exempt(noProxy, host)) return "";
  return shownProxy(setting);
}

}  // namespace varo::httprel
