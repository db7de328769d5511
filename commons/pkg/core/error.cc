/*
 * Implements the queries and copies of Error, and Wrap. code(), Root() and Is() each walk the
 * shared cause chain from this error inward through cause() until it is null. WithKind and
 * WithCode copy the error, so the original is left unchanged.
 */
#include "commons/pkg/core/error.h"

namespace ov {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kGeneric: return "error";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kAlreadyExists: return "already exists";
    case ErrorKind::kValidation: return "validation";
    case ErrorKind::kNotReady: return "not ready";
    case ErrorKind::kInsufficientPermissions: return "insufficient permissions";
    case ErrorKind::kNonRetryable: return "non-retryable";
    case ErrorKind::kMissingTenantId: return "missing tenant id";
    case ErrorKind::kCanceled: return "canceled";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kUnauthenticated: return "unauthenticated";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kNotEncrypted: return "not encrypted";
  }
  // Reached only for a value outside the listed enumerators, for instance one cast from an int. It
  // then gets the same name as kGeneric.
  return "error";
}

// The first code set on the way inward wins. A wrapper with no code over a cause with 404 gives
// 404, and a wrapper's own code hides any code deeper in the chain.
std::optional<int> Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::WithKind(ErrorKind kind) const {
  Error copy = *this;
  copy.kind_ = kind;
  return copy;
}

Error Error::WithCode(int code) const {
  Error copy = *this;
  copy.code_ = code;
  return copy;
}

// The reserve covers what, the two bytes of ": " and the cause text. The wrapper gets no code of
// its own, but code() still finds the cause's code through the chain.
Error Wrap(const Error& cause, std::string_view what) {
  std::string text;
  text.reserve(what.size() + 2 + cause.message().size());
  text.append(what).append(": ").append(cause.message());
  return Error(std::move(text), cause, cause.kind());
}

}  // namespace ov
