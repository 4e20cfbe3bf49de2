#include "demo/test.hpp"

#include <cstdio>
#include <cstdlib>

#include "kestrelvaunty/client/client.hpp"
#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "kestrelvaunty/net/server.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/util/file.hpp"

namespace kestrelvaunty::demo {

int files()
{
    int count = 0;
    char** names = file_list("map", &count);
    if (count < 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        std::printf("Name : %s\n", names[i]);
        // A failure report of the read goes to standard error: flushing first
        // keeps it after its file's name when both streams reach one place.
        std::fflush(stdout);
        // A file name has at most 255 bytes: the path always fits.
        char path[500];
        std::snprintf(path, sizeof path, "map/%s", names[i]);
        if (char* content = file_get_content(path)) {
            std::printf("Content :\n%s\n", content);
            std::free(content);
        }
        std::free(names[i]);
    }
    std::free(names);
    return 1;
}

// --- Demonstration routines -------------------------------------------------

namespace {

// Receive buffers of the endpoint demonstrations: reads ask for at most
// demo_read bytes, so the bytes after them stay zero and end the text.
constexpr size_t demo_read = 2048;
constexpr size_t demo_buffer = 2056;

void print_entries(const JsonParser* parser)
{
    for (int i = 0; i < parser->count; i++) {
        char* key = key_index(parser, i);
        char* value = get_index(parser, i);
        std::printf("%s : %s\n", key, value);
        std::free(key);
        std::free(value);
    }
}

void print_json(const JsonEncoder* encoder)
{
    char* text = json_encode(encoder);
    std::printf("%s\n", text != nullptr ? text : "");
    std::free(text);
}

void release_parser(JsonParser* parser)
{
    if (parser != nullptr) {
        clean_json_parser(parser);
        std::free(parser);
    }
}

// Accepts one connection on a fresh TCP endpoint bound to `port`, prints
// what it sends, and answers `answer` when it is not null.
int tcp_exchange(int port, const char* answer)
{
    Server* server = server_create_tcp();
    if (server == nullptr || server->bind(server, port) == 0) {
        return 0;
    }
    char buffer[demo_buffer] = {};
    server->accept(server);
    server->receive(server, buffer, demo_read);
    std::printf("%s\n", buffer);
    std::fflush(stdout);
    if (answer != nullptr) {
        server->send(server, answer);
    }
    server_close_client(server);
    server_close(server);
    return 1;
}

// Receives one datagram on a fresh UDP endpoint bound to `port`, answers its
// sender with `answer` when it is not null, and prints what it said.
int udp_exchange(int port, const char* answer)
{
    Server* server = server_create_udp();
    if (server == nullptr || server->bind(server, port) == 0) {
        return 0;
    }
    char buffer[demo_buffer] = {};
    server->receive(server, buffer, demo_read);
    if (answer != nullptr) {
        server->send(server, answer);
    }
    std::printf("%s\n", buffer);
    std::fflush(stdout);
    server_close(server);
    return 1;
}

}  // namespace

int parse()
{
    const char* text = "{\"name\" : \"Ada Lovelace\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], "
                       "\"obj\": {\"name\" : \"Ada Lovelace\", \"age\": 27}, \"nb\": 27.8 }";
    JsonParser parser;
    std::printf("Parse : %d\n", json_parse(&parser, text));
    print_entries(&parser);

    const int nb_integer = get_integer(&parser, "nb");
    const int age_integer = get_integer(&parser, "age");
    const double nb_number = get_number(&parser, "nb");
    const double age_number = get_number(&parser, "age");
    std::printf("Double : %f %.2f | Int : %d %d\n", age_number, nb_number, age_integer, nb_integer);
    std::printf("Bool : %d %d\n", get_boolean(&parser, "test"), get_boolean(&parser, "tab"));

    JsonParser* obj = get_object(&parser, "obj");
    if (obj != nullptr) {
        char* key = key_index(obj, get_pos(obj, "name"));
        char* name = get_value(obj, "name");
        std::printf("JSON : %s %s, age %d\n", key, name, get_integer(obj, "age"));
        std::free(key);
        std::free(name);
    } else {
        std::printf("JSON : Error");
    }
    release_parser(obj);
    clean_json_parser(&parser);
    return 0;
}

int encode()
{
    JsonEncoder first;
    ini_encoder(&first);
    add_string(&first, "name", "Ada Lovelace");
    add_number(&first, "nb", 2, 25.698);
    add_integer(&first, "int", 846);
    add_string(&first, "aze", "rty");
    add_boolean(&first, "bool", 0);
    add_value(&first, "\"test\": \"aze\nrty\"");
    std::printf("Json\n");
    print_json(&first);

    JsonEncoder second;
    ini_encoder(&second);
    add_integer(&second, "vie", 42);
    add_object(&second, "obj", first);
    std::printf("\nJson 2\n");
    print_json(&second);

    JsonParser parser;
    char* text = json_encode(&second);
    if (text == nullptr || json_parse(&parser, text) != 0) {
        parser = JsonParser{};
    }
    std::free(text);
    std::printf("\nParser\n");
    print_entries(&parser);

    JsonParser* obj = get_object(&parser, "obj");
    std::printf("\nParser 2\n");
    if (obj != nullptr) {
        print_entries(obj);
    }
    release_parser(obj);
    clean_json_encoder(&first);
    clean_json_encoder(&second);
    clean_json_parser(&parser);
    return 0;
}

int serv()
{
    if (tcp_exchange(8080, nullptr) == 1) {
        udp_exchange(8080, nullptr);
    }
    return 0;
}

int serv_udp()
{
    udp_exchange(18624, "i'm a kestrelvaunty server");
    return 0;
}

int serv_tcp()
{
    tcp_exchange(18642, "Hello");
    return 0;
}

int handler(int client_id, JsonParser* params)
{
    // A GET request carries no parameters, and a POST may lack "key".
    char* key = params != nullptr ? get_value(params, "key") : nullptr;
    std::printf("Handler : %d - %s\n", client_id, key != nullptr ? key : "(null)");
    std::fflush(stdout);
    std::free(key);
    JsonEncoder encoder;
    ini_encoder(&encoder);
    add_integer(&encoder, "code", 200);
    add_string(&encoder, "etat", "ok");
    send_client(client_id, &encoder);
    clean_json_encoder(&encoder);
    return 1;
}

void notify()
{
    Client* client = get_client(0);
    JsonEncoder encoder;
    ini_encoder(&encoder);
    add_string(&encoder, "etat", "ok");
    add_integer(&encoder, "value", 42);
    if (client != nullptr) {
        notify_client(client, "POST", "test", &encoder);
    }
    clean_json_encoder(&encoder);
}

}  // namespace kestrelvaunty::demo
