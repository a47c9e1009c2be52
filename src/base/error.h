#pragma once
// Errors travel between components as values: an Error carries a message
// for people and a kind for the code that decides what to do next; wrapping
// makes "new text: wrapped message" and keeps the wrapped kind. Code branches
// on the kind, never on the text.
#include <expected>
#include <string>
#include <utility>

namespace morvalin::base {

enum class ErrorKind {
    Internal,   // none of the others
    Cancelled,  // the work's context was cancelled
    TimedOut,   // a deadline passed
    NotFound,   // what was asked for is not there (HTTP 404, 410)
    Refused,    // the peer refused it (HTTP 403)
    TooLarge,   // past a size limit
    BadInput,   // what came in does not parse or is not allowed
    IO,         // the system failed (files, sockets)
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Internal;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

    const std::string& what() const noexcept { return message; }
    bool Is(ErrorKind k) const noexcept { return kind == k; }
    bool operator==(const Error&) const = default;
};

// Wrap returns "text: wrapped message", of the wrapped error's kind.
inline Error Wrap(const std::string& text, const Error& wrapped) {
    return Error(wrapped.kind, text + ": " + wrapped.message);
}

// The errors of an ended context, each text in one place.
inline Error Cancelled() { return Error(ErrorKind::Cancelled, "context canceled"); }
inline Error DeadlineExceeded() { return Error(ErrorKind::TimedOut, "context deadline exceeded"); }

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Fail(ErrorKind k, std::string msg) { return std::unexpected(Error(k, std::move(msg))); }
inline std::unexpected<Error> FailWrap(const std::string& text, const Error& wrapped) {
    return std::unexpected(Wrap(text, wrapped));
}

// Ok is the success value of a Status.
inline Status Ok() { return {}; }

// Quote writes s in double quotes with backslash escapes (the %q form of messages).
std::string Quote(std::string_view s);

}  // namespace morvalin::base
