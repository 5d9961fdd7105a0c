#include "internal/httprel/exchange.h"

#include <curl/curl.h>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <memory>

#include "internal/base/interrupt.h"
#include "internal/base/text.h"
#include "internal/httprel/hop.h"
#include "internal/httprel/proxy.h"
#include "internal/httprel/roots.h"
#include "internal/httprel/url.h"

namespace varo::httprel {
namespace {

// What libcurl reads from the connection at a time, handed on whole: the
// most libcurl 7.88 takes (512 KiB). A fast link then costs a read, a write
// and a poll per half megabyte rather than per 64 KiB, a fifth of the
// download's system calls; a slow one fills only what arrives at once.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr char kProtocols[] = "http,https";
constexpr const char* kRequestFields[] = {
    "User-Agent: varo-install",
    "Cache-Control: no-cache",
    "Pragma: no-cache",
};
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

std::string stallReason(Clock::duration stall) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall).count();
  return "the transfer stalled: nothing arrived for " + std::to_string(seconds) + " seconds";
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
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

// The lower-case reason of a failed transfer. Time running out is told by
// whose limit it was: the caller's deadline, or the client's own.
std::string failureReason(CURLcode rc, const char* errors, bool timedOut, bool deadlineFirst) {
  std::string said = lowerAscii(std::string(trimBlanks(errors)));
  if (timedOut || rc == CURLE_OPERATION_TIMEDOUT) {
    if (deadlineFirst) return kDeadlineReason;
    // libcurl words its own time-out; one seen by the progress check is not.
    if (rc == CURLE_OPERATION_TIMEDOUT && !said.empty()) return said;
    return lowerAscii(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  }
  return !said.empty() ? said : lowerAscii(curl_easy_strerror(rc));
}

// Failures of the network or of time, which the same run may not meet
// again later; what the device's settings or the server's certificate
// cause is not among them.
bool passing(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_ABORTED_BY_CALLBACK:  // the time ran out, or the transfer stalled
      return true;
    default:
      return false;
  }
}

bool passingStatus(long code) { return code >= 500 || code == 429; }

// A certificate refused for its dates is most often the device's clock,
// still at its start after a boot without a time server.
std::string clockAdvice(CURL* easy, CURLcode rc) {
  long verify = X509_V_OK;
  if (rc != CURLE_PEER_FAILED_VERIFICATION ||
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) != CURLE_OK ||
      (verify != X509_V_ERR_CERT_NOT_YET_VALID && verify != X509_V_ERR_CERT_HAS_EXPIRED)) {
    return "";
  }
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  char when[32] = "an unknown date";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc);
  return std::string("; this device's clock says ") + when + ": set the clock (by NTP) and run again";
}

// The status with which the proxy refused to open a tunnel for an https://
// address (a CONNECT not answered 2xx), or 0.
long tunnelRefused(CURL* easy) {
  long tunnel = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) != CURLE_OK) return 0;
  return tunnel >= 200 && tunnel <= 299 ? 0 : tunnel;
}

// Whether a failure before any answer lies with the proxy the request goes
// through: it cannot be found or reached.
bool proxyFailed(CURL* easy, CURLcode rc) {
  curl_off_t connected = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
  return rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY || rc == CURLE_COULDNT_CONNECT ||
         (rc == CURLE_OPERATION_TIMEDOUT && connected == 0);
}

// The URL may be a redirect's target and the reason may repeat it: both
// are shown as text from outside, the URL without its password.
std::unexpected<Failure> notReached(const std::string& address, std::string_view url, std::string_view reason,
                                    bool retry = false, std::string_view advice = "") {
  Error cause = newError("Get " + quote(hidePassword(url)) + ": " + shownText(reason) + std::string(advice));
  if (retry) cause = retryable(std::move(cause));
  return std::unexpected(Failure{false, wrapError("could not reach " + shownAddress(address), std::move(cause))});
}

// An answer that ends the exchange: the server's, or the proxy's (proxy
// given) when it refused the tunnel or the password. The status decides
// whether it is worth a retry, whoever sent it.
std::unexpected<Failure> answered(const std::string& address, long code, std::string_view reason,
                                  const std::string& proxy) {
  std::string text = shownAddress(address) + " answered " + statusText(code, reason);
  if (!proxy.empty()) text += " through the proxy " + proxy;
  Error answer = newError(std::move(text));
  if (passingStatus(code)) answer = retryable(std::move(answer));
  return std::unexpected(Failure{false, std::move(answer), code});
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
  // A proxy may ask for its password by Digest as well as Basic; libcurl
  // asks the proxy which before it sends one.
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  Roots roots = findRoots();
  if (!roots.file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, roots.dir.c_str());
}

}  // namespace

const Client& clientFor(const Client* client) {
  static const Client kDefault;
  return client != nullptr ? *client : kDefault;
}

Error tooLargeError(std::string_view what) {
  return newError(shownAddress(what) + " is larger than this release says it should be; nothing was installed");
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
    Error refused = newError("parse " + quote(hidePassword(address)) + ": " + first.error().message);
    return std::unexpected(Failure{false, std::move(refused)});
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
  if (!easy || !fields) return notReached(address, address, lowerAscii(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  char errors[CURL_ERROR_SIZE];
  setCommon(easy.get(), fields.get(), errors);

  std::string range;
  if (body.text == nullptr && body.from > 0) {
    range = std::to_string(body.from) + "-";
    curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.c_str());
  }

  Url url = *first;
  std::string shown = address;  // the URL the messages name for this request
  if (!allowedScheme(url.scheme)) {
    return notReached(address, shown, "unsupported protocol scheme " + quote(url.scheme));
  }
  for (int made = 1;; ++made) {
    Hop hop;
    hop.body = &body;
    hop.end = end;
    hop.stall = client.Stall;
    Clock::time_point now = Clock::now();
    hop.lastByte = now;
    if (now >= end) {
      return notReached(address, shown, failureReason(CURLE_OPERATION_TIMEDOUT, "", true, deadlineFirst), true);
    }
    errors[0] = '\0';
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeoutMillis(end, now));
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &hop);
    CURLcode rc = curl_easy_perform(easy.get());
    if (interrupted()) return std::unexpected(Failure{hop.headersDone, interruptedError()});
    if (rc == CURLE_OUT_OF_MEMORY) return std::unexpected(Failure{hop.headersDone, outOfMemory()});

    if (hop.openError) return std::unexpected(Failure{false, *hop.openError});
    if (hop.bodyError) return std::unexpected(Failure{true, *hop.bodyError});
    if (hop.wrongRange) {
      Error wrong = newError(shownAddress(address) + " answered " + statusText(hop.code, hop.reason) + " for " +
                             quote(shownText(hop.contentRange)) + " when asked for the bytes from " +
                             std::to_string(body.from));
      return std::unexpected(Failure{false, std::move(wrong), hop.code, true});
    }
    bool completed = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.stopped);
    if (!completed) {
      std::string reason = failureReason(rc, errors, hop.timedOut, deadlineFirst);
      if (hop.stalled) reason = stallReason(client.Stall);
      bool retry = hop.timedOut || hop.stalled || passing(rc);
      if (!hop.headersDone) {
        // libcurl keeps the tunnel's answer to itself; only its status is known.
        if (long refused = tunnelRefused(easy.get()); refused != 0) {
          return answered(address, refused, "", proxyFor(url.text));
        }
        if (std::string proxy = proxyFor(url.text); !proxy.empty() && proxyFailed(easy.get(), rc)) {
          reason = "proxy " + proxy + ": " + reason;
        }
        return notReached(address, shown, reason, retry, clockAdvice(easy.get(), rc));
      }
      if (hop.accepted) {
        Error broke = newError(reason);
        return std::unexpected(Failure{true, retry ? retryable(std::move(broke)) : std::move(broke)});
      }
      // Another status whose body broke off: the status decides.
    }
    if (hop.accepted) return {};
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
    return answered(address, hop.code, hop.reason, hop.code == 407 ? proxyFor(url.text) : "");
  }
}

}  // namespace varo::httprel
