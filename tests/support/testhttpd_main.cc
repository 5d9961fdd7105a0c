// varo-testhttpd: serves a directory on 127.0.0.1 over HTTP, or HTTPS with
// --tls, until it is killed. The chosen port is printed as the first line
// of standard output, or written to the file given with --port-file.
//
//   varo-testhttpd [--tls CERT KEY] [--port-file FILE] [--log]
//                  [--stall NAME] [--trickle NAME] [--cut NAME]
//                  [--cut-every NAME BYTES] [--no-range]
//                  [--endless NAME] [--redirect NAME URL]
//                  [--redirect-loop] [--status NAME CODE REASON] DIR
//
// --stall, --trickle and --cut make the file NAME (a path below DIR, as
// requested, e.g. /varo-armv7.tar.gz) stall, crawl or break off after half
// of its bytes (of the part sent, when a Range request asked for part);
// --cut-every breaks off every answer for NAME after BYTES bytes; a Range
// request ("bytes=N-") gets the rest of a file from byte N (206), or the
// whole file (200) with --no-range; --log prints a line for each request
// after the port: "GET /path" and, for a Range request, " Range: bytes=N-",
// and when it is stopped "sent N bytes", all it wrote to its connections;
// --endless sends NAME's bytes and then more for ever, with
// no length announced; --redirect answers NAME with a redirect to URL;
// --redirect-loop answers every request with a redirect to
// itself; --status answers NAME with the status CODE and the reason phrase
// REASON, sent byte for byte as a hostile server would.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace {

using varo::testing::Fault;

constexpr char kUsage[] =
    "usage: varo-testhttpd [--tls CERT KEY] [--port-file FILE] [--stall NAME] [--trickle NAME] "
    "[--cut NAME] [--cut-every NAME BYTES] [--no-range] [--log] [--endless NAME] [--redirect NAME URL] "
    "[--redirect-loop] [--status NAME CODE REASON] DIR\n";

struct Broken {
  std::string name;
  Fault fault;
  int64_t after = -1;  // -1: half of the file
};

struct Moved {
  std::string name;
  std::string to;
};

struct Answered {
  std::string name;
  int status;
  std::string reason;
};

std::string rooted(const std::string& name) { return name.starts_with("/") ? name : "/" + name; }

int64_t halfOf(const std::string& dir, const std::string& name) {
  struct stat st {};
  if (::stat((dir + "/" + name).c_str(), &st) != 0) return 0;
  return st.st_size / 2;
}

bool writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fprintf(f, "%d\n", port) > 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cert, key, portFile, dir;
  std::vector<Broken> broken;
  std::vector<Moved> moved;
  std::vector<Answered> answered;
  bool loop = false, noRange = false, log = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto has = [&](size_t n) { return i + n < args.size(); };
    if (a == "--tls" && has(2)) {
      cert = args[++i];
      key = args[++i];
    } else if (a == "--port-file" && has(1)) {
      portFile = args[++i];
    } else if ((a == "--stall" || a == "--trickle" || a == "--cut" || a == "--endless") && has(1)) {
      Fault f = a == "--stall"     ? Fault::stall
                : a == "--trickle" ? Fault::trickle
                : a == "--cut"     ? Fault::cut
                                   : Fault::endless;
      broken.push_back({args[++i], f});
    } else if (a == "--cut-every" && has(2)) {
      broken.push_back({args[i + 1], Fault::cut, std::atoll(args[i + 2].c_str())});
      i += 2;
    } else if (a == "--no-range") {
      noRange = true;
    } else if (a == "--log") {
      log = true;
    } else if (a == "--redirect" && has(2)) {
      moved.push_back({args[i + 1], args[i + 2]});
      i += 2;
    } else if (a == "--status" && has(3)) {
      answered.push_back({args[i + 1], std::atoi(args[i + 2].c_str()), args[i + 3]});
      i += 3;
    } else if (a == "--redirect-loop") {
      loop = true;
    } else if (!a.starts_with("-") && dir.empty()) {
      dir = a;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Killing the program is the way to stop it; block the usual signals and
  // wait for one so that the server shuts down in order.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    auto server = cert.empty() ? std::make_unique<varo::testing::HttpServer>()
                               : std::make_unique<varo::testing::HttpServer>(
                                     varo::testing::TlsFiles{cert, key});
    server->serveDir(dir);
    for (const Broken& b : broken) {
      std::string name = rooted(b.name);
      int64_t after = b.fault == Fault::endless ? 0 : b.after >= 0 ? b.after : halfOf(dir, name);
      server->breakFile(name, b.fault, after);
    }
    for (const Moved& m : moved)
      server->serve(rooted(m.name), {.status = 302, .fields = {{"Location", m.to}}});
    for (const Answered& a : answered)
      server->serve(rooted(a.name), {.status = a.status, .reason = a.reason});
    if (loop) server->redirectLoop();
    if (noRange) server->ignoreRanges();
    if (!portFile.empty()) {
      if (!writePortFile(portFile, server->port())) {
        std::fprintf(stderr, "varo-testhttpd: cannot write %s: %s\n", portFile.c_str(), std::strerror(errno));
        return 1;
      }
    } else {
      std::printf("%d\n", server->port());
      std::fflush(stdout);
    }
    if (!log) {
      int sig = 0;
      sigwait(&stop, &sig);
      return 0;
    }
    // The requests as they come, looked at a few times a second, and the
    // last ones once it is told to stop.
    size_t shown = 0;
    const timespec tick{0, 50 * 1000 * 1000};
    for (bool stopping = false; !stopping;) {
      stopping = sigtimedwait(&stop, nullptr, &tick) >= 0;
      auto requests = server->requests();
      for (; shown < requests.size(); ++shown) {
        const auto& r = requests[shown];
        std::string range = r.field("Range");
        std::printf("%s %s%s%s\n", r.method.c_str(), r.target.c_str(), range.empty() ? "" : " Range: ",
                    range.c_str());
      }
      std::fflush(stdout);
    }
    std::printf("sent %lld bytes\n", static_cast<long long>(server->bytesSent()));
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varo-testhttpd: %s\n", e.what());
    return 1;
  }
  return 0;
}
