// Error values and Result<T>.
//
// An Error is an immutable value: a kind that callers may branch on, the full text of
// the error (already including the texts of its causes, as "what failed: cause"), an
// optional numeric code (an HTTP or gRPC status, for instance) and the cause it wraps.
// Errors are cheap to copy (the cause chain is shared) and safe to pass between threads.
// Exceptions are reserved for panics; everything that can fail returns Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ov {

// Kinds of errors that callers branch on. kGeneric is every other failure.
enum class ErrorKind {
  kGeneric = 0,
  kNotFound,
  kAlreadyExists,
  kValidation,
  kNotReady,
  kInsufficientPermissions,
  kNonRetryable,
  kMissingTenantId,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kUnauthenticated,
  kUnavailable,
  kInvalidArgument,
  kNotEncrypted,  // a value that is in no encrypted form (plain text)
};

// Name of a kind, for diagnostics ("not found", "validation", ...).
std::string_view ErrorKindName(ErrorKind kind);

class Error {
 public:
  // A generic error with the given text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric,
                 std::optional<int> code = std::nullopt)
      : text_(std::move(text)), kind_(kind), code_(code) {}

  // An error with the given text that wraps `cause`. The text is taken as it is (it
  // usually already contains the cause's text, as "%w" formatting produces it).
  Error(std::string text, Error cause, ErrorKind kind = ErrorKind::kGeneric,
        std::optional<int> code = std::nullopt)
      : text_(std::move(text)),
        kind_(kind),
        code_(code),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The full text of the error.
  const std::string& message() const { return text_; }
  // Kind given when this error was made (not of its causes; see Is()).
  ErrorKind kind() const { return kind_; }
  // Code of this error, or else of the nearest cause that has one.
  std::optional<int> code() const;
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this error when it wraps nothing).
  const Error& Root() const;

  // True when this error or any error of its cause chain has the kind.
  bool Is(ErrorKind kind) const;

  // Returns a copy of this error with another kind (the text and cause stay).
  Error WithKind(ErrorKind kind) const;
  Error WithCode(int code) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::optional<int> code_;
  std::shared_ptr<const Error> cause_;
};

// "what: cause" wrapping `cause`; the result keeps the cause's kind so that Is() and
// kind() of the wrapper agree with the root for typed errors.
Error Wrap(const Error& cause, std::string_view what);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A successful Status.
inline Status Ok() { return {}; }

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Unexpected(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace ov

#define OV_CONCAT_INNER_(a, b) a##b
#define OV_CONCAT_(a, b) OV_CONCAT_INNER_(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define OV_RETURN_IF_ERROR(expr)                                    \
  do {                                                              \
    auto&& ov_status_ = (expr);                                     \
    if (!ov_status_) return ::std::unexpected(std::move(ov_status_).error()); \
  } while (0)

// Evaluates a Result expression; on error returns it, else moves the value into lhs
// (a declaration such as `auto x` or an existing variable).
#define OV_ASSIGN_OR_RETURN(lhs, expr) \
  OV_ASSIGN_OR_RETURN_IMPL_(OV_CONCAT_(ov_result_, __LINE__), lhs, expr)
#define OV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                    \
  auto&& tmp = (expr);                                               \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());        \
  lhs = std::move(*tmp)
