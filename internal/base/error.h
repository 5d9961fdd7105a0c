// The error value shared by every module: a sentence for the user, the
// system's error number when the failure came from a system call, and the
// error that caused it, kept so that a caller can ask about it.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace varo {

struct Error {
  std::string message;                 // the whole text shown to the user
  int errnum = 0;                      // errno of a system failure, else 0
  std::shared_ptr<const Error> cause;  // the wrapped error, if any
  // The same run may succeed later with nothing changed by anyone: the
  // network, the server's load or another run was in the way.
  bool retry = false;
};

template <class T = void>
using Result = std::expected<T, Error>;

// An error with the given text and no cause.
Error newError(std::string message);

// "sentence: cause", keeping the cause attached.
Error wrapError(std::string_view sentence, Error cause);

// A system failure worded "op path: reason", the reason in lower case.
// An empty path gives "op: reason".
Error systemError(std::string_view op, std::string_view path, int errnum);

// The system's description of errnum in lower case ("no such file or
// directory").
std::string errnoText(int errnum);

// True when err or any of its causes is a system failure with errnum.
bool hasErrno(const Error& err, int errnum);
inline bool isNotExist(const Error& err) { return hasErrno(err, ENOENT); }

// "out of memory", the one way every failed allocation is told.
Error outOfMemory();
inline bool isOutOfMemory(const Error& err) { return hasErrno(err, ENOMEM); }

// err marked as one that a later run may not meet.
Error retryable(Error err);

// True when err or any of its causes is retryable.
bool mayRetry(const Error& err);

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> fail(std::string message) {
  return fail(newError(std::move(message)));
}
inline std::unexpected<Error> failWrap(std::string_view sentence, Error cause) {
  return fail(wrapError(sentence, std::move(cause)));
}
inline std::unexpected<Error> failSys(std::string_view op, std::string_view path,
                                      int errnum) {
  return fail(systemError(op, path, errnum));
}

}  // namespace varo
