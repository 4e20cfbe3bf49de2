#include "support/requests.hpp"

#include <cstdio>

namespace kvtest {

namespace kv = kestrelvaunty;

int move_handler(int client_id, kv::JsonParser*)
{
    kv::JsonEncoder reply;
    kv::ini_encoder(&reply);
    kv::add_integer(&reply, "code", 200);
    kv::add_string(&reply, "etat", "ok");
    const int sent = kv::send_client(client_id, &reply);
    kv::clean_json_encoder(&reply);
    return sent == 1 ? 0 : -1;
}

std::string flat_object()
{
    std::string text = "{";
    char member[96];
    for (int i = 0; i < 40; i++) {
        switch (i % 4) {
        case 0:
            std::snprintf(member, sizeof member, "\"player_stat_%02d\": %d.%03d", i, 1000 + 37 * i, (i * 113) % 1000);
            break;
        case 1:
            std::snprintf(member, sizeof member, "\"player_name_%02d\": \"name of player %02d\"", i, i);
            break;
        case 2:
            std::snprintf(member, sizeof member, "\"player_flag_%02d\": %s", i, i % 8 == 2 ? "true" : "false");
            break;
        default:
            std::snprintf(member, sizeof member, "\"player_rank_%02d\": %d", i, 7 * i);
            break;
        }
        if (i > 0) {
            text += ", ";
        }
        text += member;
    }
    text += "}";
    return text;
}

int live_clients()
{
    kv::Client** clients = nullptr;
    const int n = kv::client_acquire_all(&clients);
    kv::client_release_all(clients, n);
    return n;
}

}  // namespace kvtest
