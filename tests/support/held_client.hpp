#pragma once
// A registry client held for the length of a scope, so that a test can use
// its fields while the server's threads may end it: the client is released
// only when the hold ends (a pointer from get_client alone may be freed by
// the client's thread as soon as the client leaves).

#include "kestrelvaunty/client/client.hpp"

namespace kvtest {

class HeldClient {
public:
    explicit HeldClient(int id) : client_(kestrelvaunty::client_acquire(id)) {}
    ~HeldClient() { kestrelvaunty::client_release(client_); }
    HeldClient(const HeldClient&) = delete;
    HeldClient& operator=(const HeldClient&) = delete;

    kestrelvaunty::Client* get() const { return client_; }
    kestrelvaunty::Client* operator->() const { return client_; }
    explicit operator bool() const { return client_ != nullptr; }

private:
    kestrelvaunty::Client* client_;
};

}  // namespace kvtest
