#include "internal/httprel/exchange.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "internal/base/text.h"
#include "internal/httprel/url.h"

namespace varo::httprel {
namespace {

constexpr long kReceiveBuffer = 256 * 1024;
constexpr char kProtocols[] = "http,https";
constexpr const char* kRequestFields[] = {
    "User-Agent: varo-install",
    "Cache-Control: no-cache",
    "Pragma: no-cache",
};
// Where the device's certificate roots are looked for when the environment
// names none: a bundle file first, then a directory of hashed certificates.
constexpr const char* kRootFiles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"};
constexpr char kRootDir[] = "/etc/ssl/certs";
constexpr char kDeadlineReason[] = "context deadline exceeded";

void initOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

const char* envPath(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool exists(const char* path, bool wantDir) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) == wantDir;
}

// Tells libcurl where the trusted roots are, so that a program built on
// another system still finds the device's own.
void setRoots(CURL* easy) {
  const char* file = envPath("SSL_CERT_FILE");
  const char* dir = envPath("SSL_CERT_DIR");
  if (file == nullptr) {
    for (const char* candidate : kRootFiles) {
      if (exists(candidate, false)) {
        file = candidate;
        break;
      }
    }
  }
  if (file == nullptr && dir == nullptr && exists(kRootDir, true)) dir = kRootDir;
  if (file != nullptr) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (dir != nullptr) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

// What one request of the exchange has seen so far.
struct Hop {
  Body* body = nullptr;
  Clock::time_point end;
  long code = 0;
  std::string reason;
  std::string location;
  bool headersDone = false;  // the header fields of the final answer are all in
  bool stopped = false;      // the transfer was ended here on purpose
  bool timedOut = false;     // the time ran out, seen by the progress check
  std::optional<Error> openError;
  std::optional<Error> bodyError;
};

void readStatusLine(Hop& hop, std::string_view line) {
  hop.code = 0;
  hop.reason.clear();
  hop.location.clear();
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view rest = line.substr(blank + 1);
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
    hop.code = hop.code * 10 + (rest[digits] - '0');
    ++digits;
  }
  hop.reason = std::string(trimBlanks(rest.substr(digits)));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t length = size * count;
  if (hop.headersDone) return length;  // trailer fields
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    readStatusLine(hop, trimBlanks(line));
  } else if (trimBlanks(line).empty()) {
    if (hop.code < 200) return length;  // an interim answer; the final one follows
    hop.headersDone = true;
    if (hop.code == 200) {
      if (auto opened = openBody(*hop.body); !opened) {
        hop.openError = opened.error();
        return 0;
      }
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (hop.location.empty() && lower(std::string(line.substr(0, colon))) == "location") {
      hop.location = std::string(trimBlanks(line.substr(colon + 1)));
    }
  }
  return length;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.headersDone || hop.code != 200) {
    hop.stopped = true;  // the body of any other answer is not read
    return 0;
  }
  auto taken = takeBody(*hop.body, std::string_view(data, size * count));
  if (!taken) {
    hop.bodyError = taken.error();
    return 0;
  }
  if (!*taken) {
    hop.stopped = true;
    return 0;
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (Clock::now() < hop.end) return 0;
  hop.timedOut = true;
  return 1;
}

Clock::time_point addLimit(Clock::time_point start, Clock::duration limit) {
  // A client without a time limit (zero) leaves only the deadline.
  if (limit <= Clock::duration::zero() || limit >= Clock::time_point::max() - start) {
    return Clock::time_point::max();
  }
  return start + limit;
}

long timeoutMillis(Clock::time_point end, Clock::time_point now) {
  if (end == Clock::time_point::max()) return 0;  // no limit
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
  return static_cast<long>(std::clamp<int64_t>(left, 1, std::numeric_limits<long>::max()));
}

// True when the address begins with a scheme and its colon.
bool hasScheme(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(address[0]))) return false;
  for (char c : address.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::unexpected<Failure> notReached(const std::string& address, std::string_view url,
                                    std::string_view reason) {
  Error cause = newError("Get " + quote(url) + ": " + std::string(reason));
  return std::unexpected(Failure{false, wrapError("could not reach " + address, std::move(cause))});
}

void setCommon(CURL* easy, curl_slist* fields, char* errors) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  setRoots(easy);
}

}  // namespace

const Client& clientFor(const Client* client) {
  static const Client kDefault;
  return client != nullptr ? *client : kDefault;
}

Error tooLargeError(std::string_view what) {
  return newError(std::string(what) + " is larger than this release says it should be; nothing was installed");
}

std::expected<void, Failure> exchange(Deadline deadline, const Client& client,
                                      const std::string& address, Body& body) {
  initOnce();
  const Clock::time_point limit = addLimit(Clock::now(), client.Timeout);
  const bool deadlineFirst = deadline.at <= limit;
  const Clock::time_point end = std::min(deadline.at, limit);

  if (!hasScheme(address)) return notReached(address, address, "unsupported protocol scheme \"\"");
  auto first = parseUrl(escapeAddress(address));
  if (!first) {
    return std::unexpected(Failure{false, newError("parse " + quote(address) + ": " + first.error().message)});
  }
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  curl_slist* list = nullptr;
  for (const char* field : kRequestFields) {
    curl_slist* grown = curl_slist_append(list, field);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      list = nullptr;
      break;
    }
    list = grown;
  }
  std::unique_ptr<curl_slist, ListFree> fields(list);
  if (!easy || !fields) return notReached(address, address, lower(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  char errors[CURL_ERROR_SIZE];
  setCommon(easy.get(), fields.get(), errors);

  Url url = *first;
  std::string shown = address;  // the URL the messages name for this request
  if (!allowedScheme(url.scheme)) {
    return notReached(address, shown, "unsupported protocol scheme " + quote(url.scheme));
  }
  for (int made = 1;; ++made) {
    Hop hop;
    hop.body = &body;
    hop.end = end;
    Clock::time_point now = Clock::now();
    if (now >= end) {
      return notReached(address, shown,
                        deadlineFirst ? kDeadlineReason : lower(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    }
    errors[0] = '\0';
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeoutMillis(end, now));
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &hop);
    CURLcode rc = curl_easy_perform(easy.get());

    if (hop.openError) return std::unexpected(Failure{false, *hop.openError});
    if (hop.bodyError) return std::unexpected(Failure{true, *hop.bodyError});
    bool completed = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.stopped);
    if (!completed) {
      std::string reason;
      if (hop.timedOut || rc == CURLE_OPERATION_TIMEDOUT) {
        reason = deadlineFirst ? kDeadlineReason
                 : rc == CURLE_OPERATION_TIMEDOUT && errors[0] != '\0'
                     ? lower(std::string(trimBlanks(errors)))
                     : lower(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      } else {
        reason = lower(std::string(trimBlanks(errors[0] != '\0' ? errors : curl_easy_strerror(rc))));
      }
      if (!hop.headersDone) return notReached(address, shown, reason);
      if (hop.code == 200) return std::unexpected(Failure{true, newError(reason)});
      // Another status whose body broke off: the status decides.
    }
    if (hop.code == 200) return {};
    if (isRedirect(hop.code) && !hop.location.empty()) {
      if (made >= client.MaxRequests) return notReached(address, hop.location, "too many redirects");
      auto next = resolveUrl(url.text, hop.location);
      if (!next) return notReached(address, hop.location, next.error().message);
      if (!allowedScheme(next->scheme)) {
        return notReached(address, hop.location, "unsupported protocol scheme " + quote(next->scheme));
      }
      url = std::move(*next);
      shown = url.text;
      continue;
    }
    return std::unexpected(Failure{false, newError(address + " answered " + statusText(hop.code, hop.reason))});
  }
}

}  // namespace varo::httprel
