// A small HTTP/1.1 server for tests: it listens on 127.0.0.1 on a free port,
// answers on its own threads until it is destroyed, and can misbehave in
// the ways a hostile or broken release server would.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varo::testing {

// A deadline long enough for a loaded machine to connect and see the header
// fields, short enough that a test waiting for it stays quick.
inline constexpr std::chrono::milliseconds kShortTime{1500};

using Fields = std::vector<std::pair<std::string, std::string>>;

// How the sending of a body goes wrong, after `after` bytes of it (of the
// part sent, when a range was asked for).
enum class Fault {
  none,
  stall,    // send nothing more and keep the connection open
  cut,      // close the connection
  trickle,  // go on slowly, a few bytes at a time
  endless,  // go on for ever, with no length announced
};

// The answer to one path.
struct Reply {
  int status = 200;
  std::string reason{};   // the reason phrase; empty: the standard one
  bool noReason = false;  // send the status line without a reason phrase
  Fields fields{};        // further header fields, as given
  std::string body{};
  std::string file{};     // when set, the body is streamed from this file
  std::optional<int64_t> length{};  // the Content-Length sent; default: the body's size
  Fault fault = Fault::none;
  int64_t after = 0;
  bool ranges = true;  // a Range request gets the bytes asked for (206)
};

// One request as it arrived.
struct Request {
  std::string method;
  std::string target;
  Fields fields;

  // The value of the first field called name (letter case ignored), or "".
  std::string field(std::string_view name) const;
};

// The certificate and key a server presents for HTTPS.
struct TlsFiles {
  std::string cert;
  std::string key;
};

struct ServerState;

class HttpServer {
 public:
  HttpServer();                              // plain HTTP
  explicit HttpServer(const TlsFiles& tls);  // HTTPS
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // The server's address followed by path ("/x"), with the given host.
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;

  // Answers path with reply.
  void serve(const std::string& path, Reply reply);
  // Answers path with status 200 and body.
  void serveText(const std::string& path, std::string body);
  // Answers the paths that have no reply of their own with the files under
  // root; anything else gets 404.
  void serveDir(const std::string& root);
  // Makes the files of serveDir go wrong: the file at path is sent with
  // this fault after `after` bytes.
  void breakFile(const std::string& path, Fault fault, int64_t after);
  // Answers every request with a redirect to its own target.
  void redirectLoop();
  // Answers Range requests with the whole file (200), as a server that
  // cannot send parts does.
  void ignoreRanges();
  // Makes path the start of a chain of hops redirects ending at target:
  // path -> path/1 -> ... -> target. Relative chains send Location as a
  // path, absolute ones as a whole URL.
  void redirectChain(const std::string& path, int hops, const std::string& target, bool absolute);

  // Every request so far, in order of arrival.
  std::vector<Request> requests() const;
  // The bytes written to every connection so far, header fields included.
  int64_t bytesSent() const;

 private:
  std::unique_ptr<ServerState> state_;
};

}  // namespace varo::testing
