// The request path: arbitrary bytes as requests through receive_client, over
// a socket pair registered as one client. Each request must give 0 or 1 as
// the dispatch rules say, call the right handler with the right parameters,
// and leave on the peer end exactly the handler's reply, the error reply, or
// nothing; no memory and no descriptor may leak.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_support.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;

namespace {

// One read of at most this much is one request.
constexpr size_t kRequestSize = 2048;

const std::string kErrorReply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";
const std::string kStatusReply = "{\"code\": 200, \"etat\": \"ok\"}\n";

// What a handler does.
enum class Behaviour { reply, quiet, fail };

struct Handler {
    const char* method;
    const char* name;
    Behaviour behaviour;
};

// The names include a space and a carriage return, which belong to a name.
const Handler kHandlers[] = {
    {"GET", "status", Behaviour::reply}, {"GET", "quiet", Behaviour::quiet}, {"GET", "fail", Behaviour::fail},
    {"GET", "a b", Behaviour::reply},    {"GET", "s\r", Behaviour::reply},   {"POST", "move", Behaviour::reply},
    {"POST", "quiet", Behaviour::quiet}, {"POST", "fail", Behaviour::fail},  {"POST", "tatus", Behaviour::reply},
    {"POST", "m", Behaviour::reply},
};

// What the handlers saw during one request.
struct Call {
    int calls = 0;
    std::string method;
    std::string name;
    int client_id = -1;
    bool has_params = false;
    int count = -1;
    int x = -1;
};
Call g_call;

int g_client_id = -1;
kv::Client* g_client = nullptr;
int g_peer = -1;        // the test's end of the request connection
int g_server_end = -1;  // the client's end, read by receive_client
int g_notification_peer = -1;

std::string post_reply(int count, int x)
{
    char text[96];
    std::snprintf(text, sizeof text, "{\"count\": %d, \"x\": %d}\n", count, x);
    return text;
}

int run_handler(const Handler& handler, int client_id, kv::JsonParser* params)
{
    ++g_call.calls;
    g_call.method = handler.method;
    g_call.name = handler.name;
    g_call.client_id = client_id;
    g_call.has_params = params != nullptr;
    if (params != nullptr) {
        g_call.count = params->count;
        g_call.x = kv::get_integer(params, "x");
    }
    switch (handler.behaviour) {
    case Behaviour::reply: {
        kv::JsonEncoder encoder;
        kv::ini_encoder(&encoder);
        if (params != nullptr) {
            add_integer(&encoder, "count", params->count);
            add_integer(&encoder, "x", kv::get_integer(params, "x"));
        } else {
            add_integer(&encoder, "code", 200);
            add_string(&encoder, "etat", "ok");
        }
        KVF_CHECK(kv::send_client(client_id, &encoder) == 1, "send_client failed in handler %s", handler.name);
        kv::clean_json_encoder(&encoder);
        return 1;
    }
    case Behaviour::quiet:
        return 0;
    case Behaviour::fail:
        return -1;
    }
    return 0;
}

// A listening endpoint that has "accepted" one end of a socket pair.
kv::Server accepted_endpoint(int fd)
{
    return kv::server_tcp_connection(fd);
}

// The dispatch rules applied to one read of `chunk`.
struct Outcome {
    int result = 0;
    std::string reply;
    const Handler* handler = nullptr;
    bool has_params = false;
    int count = -1;
    int x = -1;
};

Outcome expected_outcome(const std::string& chunk)
{
    Outcome fail;
    fail.reply = kErrorReply;
    if (chunk.empty()) {
        // Nothing to read on the non-blocking end: the read fails, which
        // is answered with nothing.
        return Outcome{};
    }
    const std::string text = chunk.substr(0, std::strlen(chunk.c_str()));
    size_t start;
    const char* method;
    if (!text.empty() && text[0] == 'P') {
        start = 5;
        method = "POST";
    } else if (!text.empty() && text[0] == 'G') {
        start = 4;
        method = "GET";
    } else {
        return fail;
    }
    if (start >= text.size() || text[start] == '\n') {
        return fail;
    }
    const size_t line_end = text.find('\n', start);
    const std::string name = text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    Outcome outcome;
    if (method[0] == 'P') {
        if (line_end == std::string::npos) {
            return fail;
        }
        kv::JsonParser params;
        if (kv::json_parse(&params, text.c_str() + line_end + 1) != 0) {
            return fail;
        }
        outcome.has_params = true;
        outcome.count = params.count;
        outcome.x = kv::get_integer(&params, "x");
        kv::clean_json_parser(&params);
    }
    for (const Handler& handler : kHandlers) {
        if (std::strcmp(handler.method, method) == 0 && name == handler.name) {
            outcome.handler = &handler;
        }
    }
    if (outcome.handler == nullptr || outcome.handler->behaviour == Behaviour::fail) {
        fail.handler = outcome.handler;
        fail.has_params = outcome.has_params;
        fail.count = outcome.count;
        fail.x = outcome.x;
        return fail;
    }
    outcome.result = 1;
    if (outcome.handler->behaviour == Behaviour::reply) {
        outcome.reply = outcome.has_params ? post_reply(outcome.count, outcome.x) : kStatusReply;
    }
    return outcome;
}

// Everything the peer end can read right now.
std::string drain_peer()
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(g_peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

void run_request(const std::string& chunk)
{
    KVF_CHECK(kvtest::send_all(g_peer, chunk), "cannot write the request: %s", std::strerror(errno));
    const Outcome expected = expected_outcome(chunk);
    g_call = Call{};

    const int result = kv::receive_client(g_client);

    const std::string shown = kvfuzz::printable(chunk);
    KVF_CHECK(result == 0 || result == 1, "receive_client returned %d for \"%s\"", result, shown.c_str());
    KVF_CHECK(result == expected.result, "receive_client returned %d, expected %d, for \"%s\"", result, expected.result,
              shown.c_str());
    int pending = -1;
    KVF_CHECK(::ioctl(g_server_end, FIONREAD, &pending) == 0 && pending == 0, "%d bytes of \"%s\" were left unread",
              pending, shown.c_str());

    const std::string reply = drain_peer();
    KVF_CHECK(reply == expected.reply, "the reply to \"%s\" was \"%s\", expected \"%s\"", shown.c_str(),
              kvfuzz::printable(reply).c_str(), kvfuzz::printable(expected.reply).c_str());

    if (expected.handler == nullptr) {
        KVF_CHECK(g_call.calls == 0, "handler %s ran for \"%s\"", g_call.name.c_str(), shown.c_str());
    } else {
        KVF_CHECK(g_call.calls == 1 && g_call.name == expected.handler->name &&
                      g_call.method == expected.handler->method,
                  "for \"%s\" handler %s %s ran %d times, expected %s %s once", shown.c_str(), g_call.method.c_str(),
                  g_call.name.c_str(), g_call.calls, expected.handler->method, expected.handler->name);
        KVF_CHECK(g_call.client_id == g_client_id, "the handler got client id %d, not %d", g_call.client_id,
                  g_client_id);
        KVF_CHECK(g_call.has_params == expected.has_params && g_call.count == expected.count && g_call.x == expected.x,
                  "the handler's parameters for \"%s\": %s, %d entries, x %d; expected %s, %d, %d", shown.c_str(),
                  g_call.has_params ? "a parser" : "null", g_call.count, g_call.x,
                  expected.has_params ? "a parser" : "null", expected.count, expected.x);
    }
    char byte;
    KVF_CHECK(::recv(g_notification_peer, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN,
              "something arrived on the notification connection for \"%s\"", shown.c_str());
    KVF_CHECK(kv::get_client(g_client_id) == g_client, "the client is no longer registered");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    kvfuzz::quiet_stderr(argc, argv);

    kv::ini_server();
    for (const Handler& handler : kHandlers) {
        kv::add_handler(handler.method, handler.name, [&handler](int client_id, kv::JsonParser* params) {
            return run_handler(handler, client_id, params);
        });
    }

    int request[2];
    int notification[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, request) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, notification) != 0) {
        KVF_CHECK(false, "socketpair: %s", std::strerror(errno));
    }
    // A request that the target could not write (the empty input) must not
    // leave receive_client waiting for ever: its read fails at once instead.
    ::fcntl(request[0], F_SETFL, ::fcntl(request[0], F_GETFL) | O_NONBLOCK);
    g_server_end = request[0];
    g_peer = request[1];
    g_notification_peer = notification[1];
    kv::Server request_endpoint = accepted_endpoint(request[0]);
    kv::Server notification_endpoint = accepted_endpoint(notification[0]);
    g_client_id = kv::add_client(&request_endpoint, &notification_endpoint);
    g_client = kv::get_client(g_client_id);
    KVF_CHECK(g_client != nullptr, "add_client gave id %d and no client", g_client_id);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int free_fd = kvtest::lowest_free_fd();
    // Inputs larger than one read go in as several requests, one read each.
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t offset = 0;
    do {
        run_request(input.substr(offset, kRequestSize));
        offset += kRequestSize;
    } while (offset < size);
    KVF_CHECK(kvtest::lowest_free_fd() == free_fd, "a descriptor leaked or was closed: lowest free %d, was %d",
              kvtest::lowest_free_fd(), free_fd);
    return 0;
}
