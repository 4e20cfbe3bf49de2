#pragma once
// One HTTP/1.1 exchange with a server on 127.0.0.1, over a plain socket:
// the few calls an orchestrator's local agent answers need nothing more, and
// so the fleet module depends on no HTTP library.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelvaunty::fleet_detail {

struct HttpAnswer {
    int status = 0;       // 0: no answer (see failure)
    std::string body;     // the body, chunked transfer undone
    std::string failure;  // why there is no answer, in French, for reports
};

// Sends `method path` with `body` as JSON (no body when empty) on a fresh
// connection to address:port (IPv4, network byte order; 127.0.0.1 unless
// given), with "Connection: close", and reads the answer. The whole
// exchange, connect included, ends by `timeout`.
HttpAnswer http_call(int port, std::string_view method, std::string_view path, std::string_view body,
                     std::chrono::milliseconds timeout, uint32_t address = 0);

// The text of `value` as a JSON string, quotes included.
std::string json_quoted(std::string_view value);

}  // namespace kestrelvaunty::fleet_detail
