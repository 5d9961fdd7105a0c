/*
 * Prepares addresses for requests and for messages. parseUrl and resolveUrl leave the parsing to
 * libcurl, and both end in takeUrl, which reads back the whole URL and its scheme in lower case.
 * Schemes other than http and https get through as well, so a caller has to ask allowedScheme
 * before using the result. For messages, shownAddress hides a password before the text goes to
 * shownText, and statusText puts a status code and its phrase together.
 */
#include "internal/httprel/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/base/text.h"

namespace varo::httprel {
namespace {

// Covers blanks, control characters, all bytes from 0x7F up and some ASCII punctuation. "%" is not
// among them, so an address that is already escaped is not escaped twice: "a%20b" stays as it is,
// while "a b" becomes "a%20b".
bool needsEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// In lower case, so that the text can follow a prefix in a longer message.
Error urlError(CURLUcode code) { return newError(lowerAscii(curl_url_strerror(code))); }

// Reads the whole URL and its scheme back out of a parsed handle.
Result<Url> takeUrl(CURLU* handle) {
  char* full = nullptr;
  CURLUcode rc = curl_url_get(handle, CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) return fail(urlError(rc));
  Url url{full, ""};
  // libcurl allocated the text and url now has its own copy; freeing it here means the early
  // return below leaks nothing.
  curl_free(full);
  char* scheme = nullptr;
  rc = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return fail(urlError(rc));
  url.scheme = lowerAscii(scheme);
  curl_free(scheme);
  return url;
}

// Any scheme is parsed, so that the caller can name the one it refuses.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

std::string escapeAddress(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (char ch : address) {
    // Without the cast a byte from 0x80 up could be negative and index outside kHex. Each byte is
    // escaped by itself: "é" in UTF-8, C3 A9, becomes "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// The views point at string literals, so they stay valid for the whole run. A code not listed
// gives an empty phrase, which callers must expect.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string statusText(long code, std::string_view reason) {
  std::string text = std::to_string(code);
  // The server's own phrase comes first; HTTP/2 sends none, and then the table fills in. An empty
  // phrase with 404 gives "404 Not Found", and with 599, which the table lacks, just "599".
  if (reason.empty()) reason = reasonPhrase(code);
  if (!reason.empty()) {
    text += ' ';
    text += shownText(reason);
  }
  return text;
}

std::string hidePassword(std::string_view address) {
  // The user information ends at the last "@" of the authority, which
  // follows the scheme's colon and the slashes after it (libcurl takes one
  // to three) and ends where the path, query or fragment begins. An address
  // typed without those slashes is read from its start, so that a password
  // is hidden however the address was mistyped.
  size_t start = 0;
  // A colon belongs to a scheme only if it comes before any "/?#@" and a slash follows it. In
  // "me:pw@host" no slash follows, so reading starts at 0 and "pw" is still found.
  if (size_t colon = address.find(':'); colon != std::string_view::npos && colon > 0 &&
      address.find_first_of("/?#@") > colon && address.substr(colon + 1).starts_with('/')) {
    start = colon + 1;
  }
  // An address with nothing after the slashes gives npos, which becomes the end of the text and so
  // an empty authority.
  start = std::min(address.find_first_not_of('/', start), address.size());
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const std::string_view authority = address.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const size_t colon = authority.substr(0, at).find(':');
  // A user name alone, or one with an empty password as in "me:@host", has nothing to hide.
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  // The same three stars for every password, so its length does not show.
  out += "***";
  out += address.substr(start + at);
  return out;
}

std::string shownAddress(std::string_view address) { return shownText(hidePassword(address)); }

Result<Url> parseUrl(const std::string& text) {
  UrlHandle handle(curl_url());
  if (!handle) return fail(urlError(CURLUE_OUT_OF_MEMORY));
  // The text goes in as it stands, without the escaping that resolveUrl gives a location.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(urlError(rc));
  return takeUrl(handle.get());
}

Result<Url> resolveUrl(const std::string& base, std::string_view location) {
  UrlHandle handle(curl_url());
  if (!handle) return fail(urlError(CURLUE_OUT_OF_MEMORY));
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(urlError(rc));
  // With a URL already in the handle, setting another one resolves it as a
  // reference relative to the first.
  std::string target = escapeAddress(location);
  rc = curl_url_set(handle.get(), CURLUPART_URL, target.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(urlError(rc));
  return takeUrl(handle.get());
}

std::string lowerAscii(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
  // may be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The result is a view into the caller's text and must not outlive it. CR and LF count as blanks,
// so a line's ending goes too.
std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Compares exactly, so "HTTP" is refused; takeUrl supplies the lower case this relies on.
bool allowedScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace varo::httprel
