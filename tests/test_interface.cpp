// The public interface as an outside program sees it through the umbrella
// header: every documented function with its documented signature, the
// records with their fields in the documented order, and the bytes that the
// wire constants carry. A change of any of them breaks this suite (most at
// compile time) before it breaks a program built on the library.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/launch.hpp"

namespace kv = kestrelvaunty;

namespace {

// The address of a function has a type only when the name is not overloaded, so adding an overload
// breaks the build here just as a changed parameter or return type does. The comparison is exact:
// a const dropped from a pointer or a noexcept added gives another type. Default arguments are no
// part of a function's type, so a change to one goes unnoticed. The type arrives as __VA_ARGS__,
// so a comma outside parentheses, as in a template argument list, would still belong to it.
#define KV_SIGNATURE(name, ...) \
    static_assert(std::is_same_v<decltype(&kv::name), __VA_ARGS__>, #name " has another signature")

using kv::ArrayList;
using kv::ArrayListNode;
using kv::Client;
using kv::EncoderNode;
using kv::HandlerFn;
using kv::JsonEncoder;
using kv::JsonParser;
using kv::Server;

// JSON
KV_SIGNATURE(json_parse, int (*)(JsonParser*, const char*));
KV_SIGNATURE(clean_json_parser, void (*)(JsonParser*));
KV_SIGNATURE(key_index, char* (*)(const JsonParser*, int));
KV_SIGNATURE(get_index, char* (*)(const JsonParser*, int));
KV_SIGNATURE(get_pos, int (*)(const JsonParser*, const char*));
KV_SIGNATURE(search_index, int (*)(const JsonParser*, const char*));
KV_SIGNATURE(get_type, int (*)(const JsonParser*, const char*));
KV_SIGNATURE(get_value, char* (*)(const JsonParser*, const char*));
KV_SIGNATURE(get_array, char* (*)(const JsonParser*, const char*));
KV_SIGNATURE(get_number, double (*)(const JsonParser*, const char*));
KV_SIGNATURE(get_integer, int (*)(const JsonParser*, const char*));
KV_SIGNATURE(get_boolean, int (*)(const JsonParser*, const char*));
KV_SIGNATURE(get_object, JsonParser* (*)(const JsonParser*, const char*));
KV_SIGNATURE(key_counter, int (*)(const char*));
KV_SIGNATURE(skip_object, int (*)(const char*));
KV_SIGNATURE(skip_array, int (*)(const char*));
KV_SIGNATURE(parse_key, int (*)(JsonParser*, int, char*));
KV_SIGNATURE(parse_val, int (*)(JsonParser*, int, char*));
KV_SIGNATURE(parse_error, int (*)(JsonParser*));
KV_SIGNATURE(ini_encoder, void (*)(JsonEncoder*));
KV_SIGNATURE(add_string, void (*)(JsonEncoder*, const char*, const char*));
KV_SIGNATURE(add_number, void (*)(JsonEncoder*, const char*, int, double));
KV_SIGNATURE(add_integer, void (*)(JsonEncoder*, const char*, int32_t));
KV_SIGNATURE(add_boolean, void (*)(JsonEncoder*, const char*, int));
KV_SIGNATURE(add_array, void (*)(JsonEncoder*, const char*, const char*));
// The nested encoder goes in by value, while the encoder that receives it goes in by pointer.
// Changing this parameter to a pointer would break callers that pass the object itself.
KV_SIGNATURE(add_object, void (*)(JsonEncoder*, const char*, JsonEncoder));
KV_SIGNATURE(add_value, void (*)(JsonEncoder*, const char*));
KV_SIGNATURE(add_node, void (*)(JsonEncoder*, const char*));
KV_SIGNATURE(delete_node, void (*)(EncoderNode*));
KV_SIGNATURE(json_encode, char* (*)(const JsonEncoder*));
KV_SIGNATURE(clean_json_encoder, void (*)(JsonEncoder*));

// Support library
KV_SIGNATURE(arraylist_ini, void (*)(ArrayList*));
KV_SIGNATURE(arraylist_add, ArrayListNode* (*)(ArrayList*, const char*, HandlerFn));
KV_SIGNATURE(arraylist_search, ArrayListNode* (*)(const ArrayList*, const char*));
// The last two parameters have the types of a handler's own, as whoami(int, JsonParser*) in
// tests/test_joining.cpp shows.
KV_SIGNATURE(arraylist_call, int (*)(const ArrayList*, const char*, int, JsonParser*));
KV_SIGNATURE(arraylist_delete, void (*)(ArrayList*, ArrayListNode*));
KV_SIGNATURE(arraylist_remove, int (*)(ArrayList*, const char*));
KV_SIGNATURE(arraylist_clean, void (*)(ArrayList*));
KV_SIGNATURE(intToStr, int (*)(int, char*, int));
KV_SIGNATURE(reverse, void (*)(char*, int));
KV_SIGNATURE(ftoa, void (*)(char*, int, float));
KV_SIGNATURE(ltrim, char* (*)(const char*, char));
KV_SIGNATURE(rtrim, char* (*)(const char*, char));
KV_SIGNATURE(mtrim, char* (*)(const char*, char));
KV_SIGNATURE(trim, char* (*)(const char*));
KV_SIGNATURE(is_dir, int (*)(const char*));
KV_SIGNATURE(file_list, char** (*)(const char*, int*));
KV_SIGNATURE(file_list_all, char** (*)(const char*, int*));
KV_SIGNATURE(file_get_content, char* (*)(const char*));
KV_SIGNATURE(error_init, void (*)());
KV_SIGNATURE(error_finit, void (*)(const char*));
KV_SIGNATURE(redirect_fd, int (*)(int, int));
KV_SIGNATURE(redirect_fd2, int (*)(int, int));

// Network endpoints
KV_SIGNATURE(server_create_tcp, Server* (*)());
KV_SIGNATURE(server_create_udp, Server* (*)());
KV_SIGNATURE(server_bind_tcp, int (*)(Server*, int));
KV_SIGNATURE(server_bind, int (*)(Server*, int));
KV_SIGNATURE(server_accept_tcp, int (*)(Server*));
// The TCP and UDP variants of receive share one type, as do those of send, and both match the
// function pointer fields of Server checked below. Either variant can therefore be stored in the
// same field, and changing one signature alone would end that.
KV_SIGNATURE(server_receive_tcp, ssize_t (*)(Server*, char*, size_t));
KV_SIGNATURE(server_receive_udp, ssize_t (*)(Server*, char*, size_t));
KV_SIGNATURE(server_send_tcp, int (*)(Server*, const char*));
KV_SIGNATURE(server_send_udp, int (*)(Server*, const char*));
KV_SIGNATURE(server_close_client, int (*)(Server*));
KV_SIGNATURE(server_close, void (*)(Server*));
KV_SIGNATURE(server_clone, Server* (*)(const Server*));

// Registry and server core
KV_SIGNATURE(add_client, int (*)(Server*, Server*));
KV_SIGNATURE(get_client, Client* (*)(int));
KV_SIGNATURE(remove_client, void (*)(int));
KV_SIGNATURE(clean_clientlist, void (*)());
KV_SIGNATURE(get_number_client, int (*)());
KV_SIGNATURE(launch_udp_server, int (*)(int));
KV_SIGNATURE(ini_server, void (*)());
KV_SIGNATURE(add_handler, void (*)(const char*, const char*, HandlerFn));
KV_SIGNATURE(launch_tcp_server, int (*)(int));
KV_SIGNATURE(receive_client, int (*)(Client*));
KV_SIGNATURE(send_client, int (*)(int, const JsonEncoder*));
KV_SIGNATURE(send_err_client, void (*)(int, int));
KV_SIGNATURE(notify_client, int (*)(Client*, const char*, const char*, const JsonEncoder*));
KV_SIGNATURE(notify_all, int (*)(const char*, const char*, const JsonEncoder*));
KV_SIGNATURE(udp_thread, void* (*)(void*));
KV_SIGNATURE(tcp_thread, void* (*)(void*));
KV_SIGNATURE(client_thread, void* (*)(void*));

#undef KV_SIGNATURE

// Fields in the documented order, with the documented types (the order of
// ArrayListNode, which holds a std::function, cannot be asked at compile time).
// Laid out by hand: clang-format moves this string on every pass.
// clang-format off
#define KV_FIELDS_IN_ORDER(record, earlier, later) \
    static_assert(offsetof(kv::record, earlier) < offsetof(kv::record, later), \
                  #record ": " #earlier " before " #later)
// clang-format on
#define KV_FIELD_TYPE(record, field, ...) \
    static_assert(std::is_same_v<decltype(kv::record::field), __VA_ARGS__>, #record "::" #field " has another type")

KV_FIELD_TYPE(Server, type, int32_t);
KV_FIELD_TYPE(Server, socket_fd, int32_t);
KV_FIELD_TYPE(Server, client_fd, int32_t);
// Both addresses are held by value as the IPv4 structure. Moving to sockaddr_storage or
// sockaddr_in6 would change the record for programs that read these fields, and stops here.
KV_FIELD_TYPE(Server, local_addr, sockaddr_in);
KV_FIELD_TYPE(Server, client_addr, sockaddr_in);
KV_FIELD_TYPE(Server, client_addr_len, socklen_t);
KV_FIELD_TYPE(Server, bind, int (*)(Server*, int));
KV_FIELD_TYPE(Server, receive, ssize_t (*)(Server*, char*, size_t));
KV_FIELD_TYPE(Server, send, int (*)(Server*, const char*));
KV_FIELD_TYPE(Server, accept, int (*)(Server*));
// Only neighbours are compared. Since "less than" is transitive, nine checks fix the order of the
// ten fields. A new field slipped in between two of them keeps all nine true, so a field added to
// the record needs its own type line and a link in this chain.
KV_FIELDS_IN_ORDER(Server, type, socket_fd);
KV_FIELDS_IN_ORDER(Server, socket_fd, client_fd);
KV_FIELDS_IN_ORDER(Server, client_fd, local_addr);
KV_FIELDS_IN_ORDER(Server, local_addr, client_addr);
KV_FIELDS_IN_ORDER(Server, client_addr, client_addr_len);
KV_FIELDS_IN_ORDER(Server, client_addr_len, bind);
KV_FIELDS_IN_ORDER(Server, bind, receive);
KV_FIELDS_IN_ORDER(Server, receive, send);
KV_FIELDS_IN_ORDER(Server, send, accept);

KV_FIELD_TYPE(JsonParser, text, char*);
KV_FIELD_TYPE(JsonParser, count, int32_t);
KV_FIELD_TYPE(JsonParser, keys, char**);
KV_FIELD_TYPE(JsonParser, values, char**);
// The element width is part of the pointer type, so turning a length array into size_t* or
// int64_t* fails here, although code that merely reads single elements might still compile.
KV_FIELD_TYPE(JsonParser, key_lengths, int32_t*);
KV_FIELD_TYPE(JsonParser, value_lengths, int32_t*);
KV_FIELD_TYPE(JsonParser, types, int32_t*);
KV_FIELDS_IN_ORDER(JsonParser, text, count);
KV_FIELDS_IN_ORDER(JsonParser, count, keys);
KV_FIELDS_IN_ORDER(JsonParser, keys, values);
KV_FIELDS_IN_ORDER(JsonParser, values, key_lengths);
KV_FIELDS_IN_ORDER(JsonParser, key_lengths, value_lengths);
KV_FIELDS_IN_ORDER(JsonParser, value_lengths, types);

KV_FIELD_TYPE(JsonEncoder, first, EncoderNode*);
KV_FIELD_TYPE(JsonEncoder, last, EncoderNode*);
KV_FIELD_TYPE(JsonEncoder, length, int32_t);
KV_FIELDS_IN_ORDER(JsonEncoder, first, last);
KV_FIELDS_IN_ORDER(JsonEncoder, last, length);
KV_FIELD_TYPE(EncoderNode, prev, EncoderNode*);
KV_FIELD_TYPE(EncoderNode, next, EncoderNode*);
KV_FIELD_TYPE(EncoderNode, text, char*);
KV_FIELDS_IN_ORDER(EncoderNode, prev, next);
KV_FIELDS_IN_ORDER(EncoderNode, next, text);

KV_FIELD_TYPE(ArrayList, first, ArrayListNode*);
KV_FIELD_TYPE(ArrayList, last, ArrayListNode*);
KV_FIELD_TYPE(ArrayList, count, int32_t);
KV_FIELDS_IN_ORDER(ArrayList, first, last);
KV_FIELDS_IN_ORDER(ArrayList, last, count);
KV_FIELD_TYPE(ArrayListNode, name, char*);
KV_FIELD_TYPE(ArrayListNode, callback, HandlerFn);
KV_FIELD_TYPE(ArrayListNode, prev, ArrayListNode*);
KV_FIELD_TYPE(ArrayListNode, next, ArrayListNode*);

KV_FIELD_TYPE(ErrorLog, active, int32_t);
KV_FIELD_TYPE(ErrorLog, filename, char*);
KV_FIELD_TYPE(ErrorLog, saved_stderr, int32_t);
KV_FIELD_TYPE(ErrorLog, start_time, int64_t);
KV_FIELD_TYPE(ErrorLog, end, void (*)());
KV_FIELD_TYPE(ErrorLog, exit_ok, void (*)());
KV_FIELD_TYPE(ErrorLog, exit_err, void (*)());
KV_FIELD_TYPE(ErrorLog, exit_status, void (*)(int));
// The trailing "..." belongs to the function type: a pointer to a function taking only (int, const
// char*) is a different type and would not pass. Callers rely on it to add further arguments after
// the text.
KV_FIELD_TYPE(ErrorLog, exit_msg, void (*)(int, const char*, ...));
KV_FIELD_TYPE(ErrorLog, add, void (*)(const char*, ...));
KV_FIELD_TYPE(ErrorLog, printerr, void (*)(const char*, ...));
KV_FIELD_TYPE(ErrorLog, printadd, void (*)(const char*, ...));
KV_FIELDS_IN_ORDER(ErrorLog, active, filename);
KV_FIELDS_IN_ORDER(ErrorLog, filename, saved_stderr);
KV_FIELDS_IN_ORDER(ErrorLog, saved_stderr, start_time);
KV_FIELDS_IN_ORDER(ErrorLog, start_time, end);
KV_FIELDS_IN_ORDER(ErrorLog, end, exit_ok);
KV_FIELDS_IN_ORDER(ErrorLog, exit_ok, exit_err);
KV_FIELDS_IN_ORDER(ErrorLog, exit_err, exit_status);
KV_FIELDS_IN_ORDER(ErrorLog, exit_status, exit_msg);
KV_FIELDS_IN_ORDER(ErrorLog, exit_msg, add);
KV_FIELDS_IN_ORDER(ErrorLog, add, printerr);
KV_FIELDS_IN_ORDER(ErrorLog, printerr, printadd);

KV_FIELD_TYPE(Client, id, int32_t);
KV_FIELD_TYPE(Client, request, Server*);
KV_FIELD_TYPE(Client, notification, Server*);
KV_FIELDS_IN_ORDER(Client, id, request);
KV_FIELDS_IN_ORDER(Client, request, notification);
// The same two pointers as in Client, in the same order, but without an id.
KV_FIELD_TYPE(ServerPair, request, Server*);
KV_FIELD_TYPE(ServerPair, notification, Server*);
KV_FIELDS_IN_ORDER(ServerPair, request, notification);

#undef KV_FIELDS_IN_ORDER
#undef KV_FIELD_TYPE

}  // namespace

// The bytes of the wire, as both sides of it see them.
TEST(PublicInterface, WireConstantsCarryTheProtocolsBytes)
{
    EXPECT_EQ(kv::remote::discovery_search, kvtest::discovery_phrase);
    EXPECT_EQ(kv::remote::discovery_reply, kvtest::discovery_reply);
    // sizeof measures the object itself, not the text up to its terminator. Redeclaring the
    // constant as a pointer would therefore fail here even with the text unchanged.
    EXPECT_EQ(sizeof kv::remote::discovery_search, 34u);
    EXPECT_EQ(kv::remote::max_request_size, 2048u);
    // The codes are text, so the characters are compared and not the pointers. One enumerator
    // indexes both tables, so reordering one table without the other breaks a pair here, while
    // moving the enumerator together with both entries passes.
    EXPECT_STREQ(kv::error_code[kv::ERR_UNKNOWN], "520");
    EXPECT_STREQ(kv::error_message[kv::ERR_UNKNOWN], "Unknown error");
    EXPECT_STREQ(kv::error_code[kv::ERR_BAD_REQUEST], "400");
    EXPECT_STREQ(kv::error_message[kv::ERR_BAD_REQUEST], "Bad Request");
    // tests/test_joining.cpp writes this offset out as port + 1 for each notification connection,
    // so another value would break that suite as well.
    EXPECT_EQ(kv::wire::notification_port_offset, 1);
}

// The error reply, built from the public tables with the public encoder, is
// the object the remote side recognises as one.
TEST(PublicInterface, TheErrorReplyReadsBackAsOne)
{
    kv::JsonEncoder encoder;
    kv::ini_encoder(&encoder);
    kv::add_string(&encoder, kv::wire::error_status_key, kv::error_code[kv::ERR_BAD_REQUEST]);
    kv::add_string(&encoder, kv::wire::error_message_key, kv::error_message[kv::ERR_BAD_REQUEST]);
    char* text = kv::json_encode(&encoder);
    // The encoder is cleaned before the text is read: json_encode returns a buffer of its own,
    // which outlives the encoder and which the caller releases with std::free.
    kv::clean_json_encoder(&encoder);
    ASSERT_NE(text, nullptr);
    // Building a std::string from a null pointer is undefined, hence the fatal assertion before
    // it. Copying and freeing at once means that no later assertion that leaves the test can leak
    // the buffer.
    const std::string reply(text);
    std::free(text);
    // The keys are spelled out here instead of taken from kv::wire, so a changed key constant
    // shows up. Pairs keep the order in which they were added, and the status is a quoted string,
    // not the number 400.
    EXPECT_EQ(reply, "{\"statut\": \"400\", \"message\": \"Bad Request\"}");

    const std::optional<kv::remote::JsonObject> object = kv::remote::JsonObject::parse(reply);
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->string("statut"), "400");
    EXPECT_EQ(object->string("message"), "Bad Request");

    kv::JsonParser parser;
    ASSERT_EQ(kv::json_parse(&parser, reply.c_str()), 0);
    // The value comes back without its quotes, in a buffer the caller must free. EXPECT_STREQ
    // accepts a null pointer and std::free ignores one, so a missing key would fail the test
    // without crashing it.
    char* status = kv::get_value(&parser, "statut");
    EXPECT_STREQ(status, "400");
    std::free(status);
    kv::clean_json_parser(&parser);
}

TEST(PublicInterface, VersionMacrosAgree)
{
    // std::to_string needs the three parts to be numbers. With 1, 2 and 3 the result is "1.2.3",
    // so the full version macro may hold nothing more, such as a suffix after the patch number.
    const std::string parts = std::to_string(KESTRELVAUNTY_VERSION_MAJOR) + "." +
                              std::to_string(KESTRELVAUNTY_VERSION_MINOR) + "." +
                              std::to_string(KESTRELVAUNTY_VERSION_PATCH);
    EXPECT_EQ(parts, KESTRELVAUNTY_VERSION);
}
