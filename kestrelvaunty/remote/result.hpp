#pragma once
// Outcomes of the client side: a value, or an error that the caller tests.
// Nothing here throws for a network or server failure.

#include <string>
#include <utility>
#include <variant>

namespace kestrelvaunty::remote {

enum class ErrorKind {
    invalid_argument,    // refused before anything was sent: address, name, JSON, size
    connection_refused,  // nothing listens on the port
    unreachable,         // unknown host, no route, or another failed connect
    timeout,             // nothing complete arrived within the time-out
    peer_closed,         // the server closed (or reset) the connection
    error_reply,         // the server answered an object with "statut" and "message"
    protocol,            // the server sent bytes that cannot be a message
    not_connected,       // the connection was closed or moved from
    system,              // another system call failed
};

// A short French label of the kind, e.g. "délai dépassé".
const char* error_kind_text(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::system;
    std::string message;   // French, for people: what failed and with whom
    std::string reply;     // error_reply: the object text as received
    std::string status;    // error_reply: its "statut" member, e.g. "400"
    int system_error = 0;  // errno of the failing call, 0 when none
};

// Either a T or an Error. Test it (ok() or the bool conversion) before taking
// the value: value() on an error, or error() on a value, throws
// std::bad_variant_access, which is a caller's bug and not a network outcome.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

}  // namespace kestrelvaunty::remote
