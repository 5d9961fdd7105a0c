// Release signing: the manifest, the trusted key, the signature check and
// the check of a file against the manifest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varo::relsign {

struct File {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  std::string Version;
  std::string Created;
  std::vector<File> Files;

  // The first entry whose Name equals name byte for byte, or nullptr.
  const File* Lookup(std::string_view name) const;
};

// Lookup on a manifest that may be absent.
const File* Lookup(const Manifest* manifest, std::string_view name);

// Decodes and validates the exact bytes of manifest.json.
[[nodiscard]] Result<Manifest> Parse(std::string_view bytes);

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// One Ed25519 public key, always whole.
using PublicKey = std::array<uint8_t, kPublicKeySize>;
// The keys a manifest may be signed with: one, or several while the signing
// key is rotated, so that a device trusts the old and the new key at once.
// Each entry is a whole key, so no reader has a length of bytes to judge.
using Keys = std::vector<PublicKey>;

// The keys fixed at build time: the one reading of them, for every path
// that verifies a release.
[[nodiscard]] Result<Keys> Trusted();
// Trusted() for a given build-time text: one or more keys in base64,
// separated by commas with spaces around them allowed (empty or blank: no
// key). Every key in it must read as ParsePublic reads one.
[[nodiscard]] Result<Keys> trustedFrom(std::string_view text);

// One public key.
[[nodiscard]] Result<PublicKey> ParsePublic(std::string_view text);

// The one error for every signature that does not verify.
const Error& notSignedError();

// Checks the text of manifest.sig against the exact bytes of manifest.json:
// good when any one of the keys signed them (no key: never).
[[nodiscard]] Result<void> Verify(const Keys& keys, std::string_view message,
                                  std::string_view signature);

// The two files that describe a release, beside its bundles.
inline constexpr char kManifestName[] = "manifest.json";
inline constexpr char kSignatureName[] = "manifest.sig";
// The most of each that is ever read, over HTTP or from a local directory:
// a file of this many bytes or more is refused. A manifest lists a handful
// of files and a signature is 88 characters, so these bound only what a
// hostile source could make the installer hold in memory.
inline constexpr size_t kManifestLimit = 262144;
inline constexpr size_t kSignatureLimit = 4096;

// The one way to open a signed manifest: verifies signature (the text of
// manifest.sig) over the exact bytes of manifest.json under keys, and only
// then parses them. The errors of Verify and Parse, unchanged.
[[nodiscard]] Result<Manifest> OpenManifest(const Keys& keys, std::string_view manifest,
                                            std::string_view signature);

// Checks the file at path against the manifest entry for name.
[[nodiscard]] Result<void> CheckFile(const Manifest* manifest, std::string_view name,
                                     const std::string& path);

// Checks content of size bytes whose SHA-256 is sum (hex digits), taken in
// as it passed by, against the manifest entry for name: the errors of
// CheckFile, in its order.
[[nodiscard]] Result<void> CheckContent(const Manifest* manifest, std::string_view name, int64_t size,
                                        const std::string& sum);

// SHA-256 of content that passes by in pieces: start, add every piece in
// order, then finish to 64 lower-case hex digits.
struct SumState;
struct SumStateFree {
  void operator()(SumState* sum) const;
};
using StreamSum = std::unique_ptr<SumState, SumStateFree>;
[[nodiscard]] Result<StreamSum> startSum();
[[nodiscard]] Result<void> addToSum(SumState& sum, std::string_view bytes);
[[nodiscard]] Result<std::string> finishSum(SumState& sum);

// SHA-256 of the file as 64 lower-case hex digits, streamed.
[[nodiscard]] Result<std::string> SumFile(const std::string& path);
[[nodiscard]] Result<std::string> SumOpenFile(int fd, const std::string& path);

// Standard base64 with "=" padding required; CR and LF are skipped.
// Errors read "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace varo::relsign
