// varo-release: the publisher's side of a release. It makes the signing
// key, makes a bundle from a directory tree, signs a release directory and
// checks one as the installer would.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/varo-release/bundle.h"
#include "cmd/varo-release/release.h"

namespace {

// Status 1 means the command was understood but its work failed; 2 means the command line itself
// was refused.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The option names here repeat the lists in run, so a new option has to be added in both places.
constexpr char kUsage[] =
    "usage: varo-release keygen KEYFILE\n"
    "       varo-release bundle [-o FILE] [-profile openwrt|vendor|generic] [-any-arch] DIR\n"
    "       varo-release sign -key KEYFILE -version VERSION DIR\n"
    "       varo-release verify -pub PUBLICKEY DIR\n"
    "\n"
    "keygen  makes a signing key: the private key goes to KEYFILE (a new file),\n"
    "        the public key, for cmake -DVARO_TRUSTED_KEY=..., to standard output\n"
    "bundle  writes the tree DIR, laid out as the devices' prefix, as a bundle:\n"
    "        FILE (default varo-armv7.tar.gz); the daemon must be at bin/varod\n"
    "        (generic, vendor) or sbin/varod (openwrt), -profile says which are\n"
    "        required (a comma-separated list); -any-arch takes a daemon built\n"
    "        for another processor, for tests only\n"
    "sign    writes DIR/manifest.json for every file in DIR and signs it into\n"
    "        DIR/manifest.sig\n"
    "verify  checks DIR as the installer would: the signature under PUBLICKEY\n"
    "        (base64 text), the manifest and every file it lists\n";

// Flushing after each text keeps standard output and standard error in the order they were printed
// when both go to the same place.
void print(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// Returns the exit status, so a caller can report and leave in one statement.
int failed(const std::string& message) {
  print(stderr, "varo-release: " + message + "\n");
  return kExitFailure;
}

// Prints the complaint before the full usage text, both to standard error, unlike the help
// command, which uses standard output.
int usage(const std::string& complaint) {
  print(stderr, "varo-release: " + complaint + "\n" + kUsage);
  return kExitUsage;
}

// Turns the parsed options into a request, runs it and prints the report. Option errors return
// before bundleTree is called, so a refused command line starts no bundle.
int bundle(const std::string& dir, const varo::release::Args& args) {
  varo::release::BundleRequest req;
  req.dir = dir;
  req.anyArch = args.switches.contains("any-arch");
  if (auto o = args.options.find("o"); o != args.options.end()) {
    // An empty value, as from "-o=", is refused; without the option, req.output keeps the default
    // of BundleRequest.
    if (o->second.empty()) return usage("option -o needs a file name");
    req.output = o->second;
  }
  if (auto p = args.options.find("profile"); p != args.options.end()) {
    auto profiles = varo::release::parseProfiles(p->second);
    // A bad profile list is a mistake in the command line, so it gives status 2 rather than 1.
    if (!profiles) return usage(profiles.error().message);
    req.profiles = std::move(*profiles);
  }
  auto done = varo::release::bundleTree(req);
  if (!done) return failed(done.error().message);
  // Warnings go to standard error, leaving standard output with just the report.
  for (const std::string& warning : done->warnings) print(stderr, "varo-release: warning: " + warning + "\n");
  std::string text;
  for (const std::string& line : done->lines) text += line + "\n";
  text += "wrote " + req.output + ": " + std::to_string(done->entries) +
          (done->entries == 1 ? " entry, " : " entries, ") + std::to_string(done->written.size) + " bytes\n";
  text += "sha256 " + done->written.sha256 + "\n";
  print(stdout, text);
  return 0;
}

// Picks the command, parses its options, checks the operand count and then does the work. The
// result is the process's exit status.
int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage("no command given");
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Tested before any option parsing, so help works whatever follows it.
  if (command == "help" || command == "-h" || command == "-help" || command == "--help") {
    print(stdout, kUsage);
    return 0;
  }

  // These lists decide what parseArgs accepts. keygen leaves both empty and so takes no options.
  std::vector<std::string> allowed, switches;
  if (command == "bundle") {
    allowed = {"o", "profile"};
    switches = {"any-arch"};
  } else if (command == "sign") {
    allowed = {"key", "version"};
  } else if (command == "verify") {
    allowed = {"pub"};
  } else if (command != "keygen") {
    return usage("unknown command \"" + command + "\"");
  }
  auto parsed = varo::release::parseArgs(rest, allowed, switches);
  if (!parsed) return usage(parsed.error().message);
  const auto& opts = parsed->options;
  // Each remaining command works on exactly one operand, so the count is checked once here and
  // operands[0] can be read below.
  if (parsed->operands.size() != 1) {
    return usage(command + " takes " + (command == "keygen" ? "one KEYFILE" : "one DIR") +
                 ", after its options");
  }
  const std::string& operand = parsed->operands[0];
  // An option given with an empty value counts as missing. The contains test must come first,
  // since at throws for an absent name.
  auto need = [&](const std::string& name) { return opts.contains(name) && !opts.at(name).empty(); };

  if (command == "keygen") {
    auto pub = varo::release::keygen(operand);
    if (!pub) return failed(pub.error().message);
    // Nothing but the public key is printed, so the output can be passed straight on to cmake.
    print(stdout, *pub + "\n");
    return 0;
  }
  if (command == "bundle") return bundle(operand, *parsed);
  if (command == "sign") {
    if (!need("key")) return usage("sign needs -key KEYFILE");
    if (!need("version")) return usage("sign needs -version VERSION");
    auto done = varo::release::signDir(opts.at("key"), opts.at("version"), operand);
    if (!done) return failed(done.error().message);
    print(stdout, "signed " + operand + ": version " + opts.at("version") + ", " +
                      std::to_string(done->files) + (done->files == 1 ? " file\n" : " files\n"));
    return 0;
  }
  // Only verify can get here: the other commands have returned and unknown names were refused
  // above.
  if (!need("pub")) return usage("verify needs -pub PUBLICKEY");
  auto version = varo::release::verifyDir(opts.at("pub"), operand);
  if (!version) return failed(version.error().message);
  print(stdout, "ok " + *version + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program's name, so args[0] in run is the command.
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
