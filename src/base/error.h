#pragma once
// Errors travel between components as values: an Error carries one message,
// and wrapping makes "new text: wrapped message".
#include <expected>
#include <string>
#include <utility>

namespace morvalin::base {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    const std::string& what() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

// Wrap returns "text: wrapped message".
inline Error Wrap(const std::string& text, const Error& wrapped) {
    return Error(text + ": " + wrapped.message);
}

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> FailWrap(const std::string& text, const Error& wrapped) {
    return std::unexpected(Wrap(text, wrapped));
}

// Ok is the success value of a Status.
inline Status Ok() { return {}; }

// Quote writes s in double quotes with backslash escapes (the %q form of messages).
std::string Quote(std::string_view s);

}  // namespace morvalin::base
