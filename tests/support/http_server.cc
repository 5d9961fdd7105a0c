/*
 * Runs a loopback HTTP or HTTPS server for tests, with canned replies, files from a directory,
 * redirects and injected faults. Starting it binds a free port and begins an accept thread, which
 * gives each connection a thread of its own; that thread parses request heads, records them, picks
 * a reply with route and sends it until the connection has to close. The methods that set replies
 * change the shared ServerState under its mutex, so they can be called while requests are served.
 * The destructor joins the accept thread first, then shuts down the open sockets and joins the
 * connection threads.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/base/path.h"
#include "tests/support/http_reply.h"

namespace varo::testing {

constexpr size_t kMaxHead = 64 * 1024;

struct Worker {
  std::thread thread;
  // Shared with the connection's thread, which sets it as its last step; reap joins only threads
  // that have set it, so it does not wait on a live connection.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct ServerState {
  int listenFd = -1;
  int port = 0;
  // A pipe: the destructor writes to end 1, and the accept loop polls end 0 beside the listening
  // socket, so a poll without a timeout can be ended.
  int wake[2] = {-1, -1};
  SSL_CTX* tls = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> sent{0};
  std::thread acceptor;

  // Guards the fields below. Those above are either atomic or set before the threads that read
  // them start.
  mutable std::mutex mu;
  // One thread per connection, joined once it has finished (so that its
  // thread-local state is gone too) and all of them when the server stops.
  std::list<Worker> workers;
  std::set<int> open;           // their sockets, shut down when the server stops
  std::map<std::string, Reply> replies;
  std::map<std::string, std::pair<Fault, int64_t>> broken;
  std::string root;
  bool loop = false;
  bool noRanges = false;
  std::vector<Request> requests;
};

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // %41 becomes A; a % without two hex digits after it, as in 100% or %4, is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Request parseRequest(std::string_view headText) {
  Request req;
  size_t lineEnd = headText.find("\r\n");
  std::string_view first = headText.substr(0, lineEnd);
  size_t a = first.find(' '), b = first.rfind(' ');
  req.method = std::string(first.substr(0, a));
  if (a != std::string_view::npos && b > a) req.target = std::string(first.substr(a + 1, b - a - 1));
  // headText ends before the blank line, so the last field has no line end: substr then takes the
  // rest and the loop stops.
  while (lineEnd != std::string_view::npos) {
    headText.remove_prefix(lineEnd + 2);
    lineEnd = headText.find("\r\n");
    std::string_view line = headText.substr(0, lineEnd);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return req;
}

// The reply is returned as a copy, so the lock is not held while it is sent and a slow or stalled
// client does not block the others.
Reply route(ServerState& s, const Request& req) {
  std::lock_guard lock(s.mu);
  if (s.loop) return Reply{.status = 302, .fields = {{"Location", req.target}}};
  std::string path = percentDecode(req.target.substr(0, req.target.find('?')));
  Reply reply{.status = 404, .body = "404 page not found\n"};
  if (auto it = s.replies.find(path); it != s.replies.end()) {
    reply = it->second;
  } else if (!s.root.empty()) {
    std::string file = joinPath({s.root, cleanPath("/" + path)});
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) reply = Reply{.file = file};
  }
  // Only a 200 is broken: a 404 or a redirect for the same path is left as it is.
  if (auto it = s.broken.find(path); it != s.broken.end() && reply.status == 200) {
    reply.fault = it->second.first;
    reply.after = it->second.second;
  }
  if (s.noRanges) reply.ranges = false;
  return reply;
}

void serveConnection(ServerState& s, int fd, std::shared_ptr<std::atomic<bool>> done) {
  Stream stream{fd, nullptr, s.wake[0], &s.stopping, &s.sent};
  if (s.tls != nullptr) {
    stream.ssl = SSL_new(s.tls);
    if (stream.ssl == nullptr || SSL_set_fd(stream.ssl, fd) != 1 || SSL_accept(stream.ssl) != 1) {
      ERR_clear_error();
      if (stream.ssl != nullptr) SSL_free(stream.ssl);
      stream.ssl = nullptr;
      stream.fd = -1;
    }
  }
  std::string buffer;
  while (stream.fd >= 0 && !s.stopping) {
    size_t end;
    bool more = true;
    while (more && (end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      long n = buffer.size() < kMaxHead ? readSome(stream, chunk, sizeof chunk) : -1;
      if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
      else more = false;
    }
    if (!more) break;
    Request req = parseRequest(std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 4);
    {
      // Recorded before the reply goes out, so a test that has its reply finds the request in
      // requests().
      std::lock_guard lock(s.mu);
      s.requests.push_back(req);
    }
    if (!sendReply(stream, route(s, req), req.field("Range")) || sameName(req.field("Connection"), "close")) break;
  }
  if (stream.ssl != nullptr) {
    SSL_shutdown(stream.ssl);
    SSL_free(stream.ssl);
  }
  // Erased and closed under one lock: the destructor shuts down the sockets in open, and a number
  // closed but still listed could by then belong to another file.
  std::lock_guard lock(s.mu);
  s.open.erase(fd);
  ::close(fd);
  *done = true;
}

// Joins the workers that have finished.
void reap(ServerState& s) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.workers.begin(); it != s.workers.end();) {
      auto next = std::next(it);
      if (*it->done) finished.splice(finished.end(), s.workers, it);
      it = next;
    }
  }
  for (Worker& w : finished) w.thread.join();
}

void acceptLoop(ServerState& s) {
  for (;;) {
    pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (s.stopping) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Has to come before the lock below, as reap takes the same mutex, which is not recursive.
    reap(s);
    std::lock_guard lock(s.mu);
    s.open.insert(fd);
    Worker& w = s.workers.emplace_back();
    w.thread = std::thread(serveConnection, std::ref(s), fd, w.done);
  }
}

void start(ServerState& s) {
  if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is 0, so the kernel picks a free port, and getsockname reads it back for url.
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, SOMAXCONN) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread(acceptLoop, std::ref(s));
}

}  // namespace

// Names match without regard to case and the first match wins; a missing field and an empty one
// both give an empty string.
std::string Request::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (sameName(key, name)) return value;
  }
  return "";
}

HttpServer::HttpServer() : state_(std::make_unique<ServerState>()) { start(*state_); }

HttpServer::HttpServer(const TlsFiles& tls) : state_(std::make_unique<ServerState>()) {
  std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a closed peer must fail, not kill
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    throw std::runtime_error("test server: cannot load " + tls.cert + " and " + tls.key);
  }
  state_->tls = ctx;
  start(*state_);
}

HttpServer::~HttpServer() {
  ServerState& s = *state_;
  // The flag goes up before the byte is written, since the accept loop looks at it only after poll
  // returns.
  s.stopping = true;
  if (s.wake[1] >= 0) (void)!::write(s.wake[1], "x", 1);
  if (s.acceptor.joinable()) s.acceptor.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(s.mu);
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  // Joined outside the lock, because each connection's thread takes it to remove its socket before
  // it ends.
  for (Worker& w : workers) w.thread.join();
  // Closed last, since the connection threads hold wake[0] in their streams.
  for (int fd : {s.listenFd, s.wake[0], s.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (s.tls != nullptr) SSL_CTX_free(s.tls);
}

int HttpServer::port() const { return state_->port; }

std::string HttpServer::url(std::string_view path, std::string_view host) const {
  return std::string(state_->tls != nullptr ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(state_->port) + std::string(path);
}

void HttpServer::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[path] = std::move(reply);
}

void HttpServer::serveText(const std::string& path, std::string body) {
  serve(path, Reply{.body = std::move(body)});
}

void HttpServer::serveDir(const std::string& root) {
  std::lock_guard lock(state_->mu);
  state_->root = root;
}

// The fault is looked up per request, by decoded path without the query, so it also covers a reply
// registered later.
void HttpServer::breakFile(const std::string& path, Fault fault, int64_t after) {
  std::lock_guard lock(state_->mu);
  state_->broken[path] = {fault, after};
}

// From now on each request is redirected to its own target, before replies or files are looked at.
void HttpServer::redirectLoop() {
  std::lock_guard lock(state_->mu);
  state_->loop = true;
}

// With path /a, 3 hops and target /t, /a leads to /a/1, then /a/2, then /t; 0 hops register
// nothing. A target that does not start with / is used as given even when absolute is set.
void HttpServer::redirectChain(const std::string& path, int hops, const std::string& target, bool absolute) {
  std::string from = path;
  for (int i = 1; i <= hops; ++i) {
    std::string to = i == hops ? target : path + "/" + std::to_string(i);
    std::string location = absolute && to.starts_with("/") ? url(to) : to;
    serve(from, Reply{.status = 302, .fields = {{"Location", location}}});
    from = to;
  }
}

void HttpServer::ignoreRanges() {
  std::lock_guard lock(state_->mu);
  state_->noRanges = true;
}

int64_t HttpServer::bytesSent() const { return state_->sent; }

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace varo::testing
