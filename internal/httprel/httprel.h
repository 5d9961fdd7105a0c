// Fetching a release's files over HTTP, bounded in size, redirects and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/meter.h"
#include "internal/base/files.h"
#include "internal/base/own_dir.h"
#include "internal/relsign/relsign.h"

namespace varo::httprel {

using Clock = std::chrono::steady_clock;

// A point in time after which the work in progress is abandoned. Narrowing
// takes the earlier of two deadlines.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();

  static Deadline in(Clock::duration d) { return Deadline{Clock::now() + d}; }
  Deadline narrowed(Clock::duration d) const {
    Deadline other = in(d);
    return other.at < at ? other : *this;
  }
};

inline constexpr std::chrono::seconds kManifestTime{20};
inline constexpr std::chrono::seconds kExchangeTime{15 * 60};
inline constexpr int kMaxRequests = 3;  // the first request and two redirects
// A transfer from which nothing arrives for this long is given up: a link
// that dropped without a word, which a new request gets going again.
inline constexpr std::chrono::seconds kStallTime{30};
// The first wait before a download that broke off is resumed; each further
// wait is twice as long.
inline constexpr std::chrono::seconds kResumeWait{1};
// How many times in a row a download that broke off is resumed within a
// run without any byte arriving in between.
inline constexpr int kMaxResumes = 3;

// Settings of an HTTP client; the default is the client every request
// makes for itself.
struct Client {
  Clock::duration Timeout = kExchangeTime;  // whole exchange, body included
  int MaxRequests = kMaxRequests;           // a redirect is refused when this many were made
  Clock::duration Stall = kStallTime;       // no byte for this long ends a transfer (zero: never)
  Clock::duration ResumeWait = kResumeWait; // before the first resume of a download
};

// A directory where a download that breaks off keeps the bytes received,
// for a later attempt to ask for the rest: the descriptor of a directory
// only this user can write to (not owned here), and its path for messages.
// The file is named by the entry's SHA-256, in lower-case hex.
struct KeepDir {
  int fd = -1;
  std::string path;
};

struct Source {
  std::string Base;
  relsign::Keys Keys;  // the keys its manifest may be signed with
  const Client* client = nullptr;  // absent: a default client per request

  // The address of the release file name.
  std::string address(std::string_view name) const;

  // Fetches, verifies and parses manifest.json and manifest.sig.
  [[nodiscard]] Result<relsign::Manifest> Manifest(Deadline deadline) const;

  // Fetches name into a new file in dir and checks it against the
  // manifest; returns the checked file, open at its start. A file that
  // fails is removed. A meter, when given, is told of every byte that arrives.
  //
  // A transfer that breaks off (the network, a stall) is resumed where it
  // stopped, after waits of ResumeWait, twice that, and so on, all within
  // deadline; after kMaxResumes resumes in a row that brought no byte, the
  // download fails. With keep, the bytes go first to
  // keep's file for the entry, which a failure of the network leaves for
  // the next run to resume from; the checked file is then moved into dir.
  // A resumed download that fails its checks is fetched whole once more.
  [[nodiscard]] Result<UniqueFd> Download(Deadline deadline, const relsign::Manifest& manifest,
                                          std::string_view name, const OwnDir& dir,
                                          Meter* meter = nullptr, const KeepDir* keep = nullptr) const;

  // The whole body of name, refused when it reaches limit bytes.
  [[nodiscard]] Result<std::string> get(Deadline deadline, std::string_view name, int64_t limit) const;
};

}  // namespace varo::httprel
