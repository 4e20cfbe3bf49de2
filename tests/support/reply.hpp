#pragma once
// Handlers' answers of one member, for the game servers that tests start
// (the test suites and the web peer alike). Each returns what send_client
// returns, 1 or 0, both of which the server takes as handled.

#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"

namespace kvtest {

// Answers {"<key>": "<value>"}.
inline int reply_string(int id, const char* key, const char* value)
{
    kestrelvaunty::JsonEncoder e;
    kestrelvaunty::ini_encoder(&e);
    kestrelvaunty::add_string(&e, key, value);
    const int sent = kestrelvaunty::send_client(id, &e);
    kestrelvaunty::clean_json_encoder(&e);
    return sent;
}

// Answers {"<key>": <value>}.
inline int reply_integer(int id, const char* key, int value)
{
    kestrelvaunty::JsonEncoder e;
    kestrelvaunty::ini_encoder(&e);
    kestrelvaunty::add_integer(&e, key, value);
    const int sent = kestrelvaunty::send_client(id, &e);
    kestrelvaunty::clean_json_encoder(&e);
    return sent;
}

// The handler of "GET id": answers {"id": <the caller's id>}.
inline int id_handler(int id, kestrelvaunty::JsonParser*)
{
    return reply_integer(id, "id", id);
}

}  // namespace kvtest
