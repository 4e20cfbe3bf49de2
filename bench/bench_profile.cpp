// A fixed amount of one kind of work, for instruction-counting profilers
// (valgrind --tool=callgrind, perf). No timing: the counts are the result.
//
//   bench_profile parse-demo|parse-move|parse-flat|encode|ftoa [iterations]
//   bench_profile request [requests]
//
// "request" runs the library's game server in this process and one client
// thread that writes `POST move\n{"x": 3, "y": 4}` and reads each reply over
// 127.0.0.1, so that the server's whole request path (receive_client and
// what it calls) can be read from the profile.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_common.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;
using kvtest::move_handler;

namespace {

const char* const demo_text = R"({"age": 27, "test": true, "tab": [1, 2, 3, 4, 5], "obj": {"age": 27}, "nb": 27.8 })";
const char* const move_text = R"({"x": 3, "y": 4})";

// Returns the number found under name, or -1 when the text does not parse. The value is held in a
// local double because the parser is cleaned before the return.
double parse_once(const char* text, const char* name)
{
    kv::JsonParser parser;
    if (kv::json_parse(&parser, text) != 0) {
        return -1;
    }
    const double value = kv::get_number(&parser, name);
    kv::clean_json_parser(&parser);
    return value;
}

// Builds and encodes one small object from scratch, so the profile covers setup, the five add
// calls, encoding and cleanup. The length is returned so that the caller has a result to
// accumulate.
size_t encode_once()
{
    kv::JsonEncoder encoder;
    kv::ini_encoder(&encoder);
    kv::add_number(&encoder, "nb", 2, 25.698);
    kv::add_integer(&encoder, "int", 846);
    kv::add_string(&encoder, "aze", "rty");
    kv::add_boolean(&encoder, "bool", 0);
    // The whole member, name and value, is passed as one text, and its value holds a real newline
    // character.
    kv::add_value(&encoder, "\"test\": \"aze\nrty\"");
    char* text = kv::json_encode(&encoder);
    const size_t length = std::strlen(text);
    // The encoded text belongs to the caller and is released with free, separately from the
    // encoder.
    std::free(text);
    kv::clean_json_encoder(&encoder);
    return length;
}

// A port P with P and P + 1 free a moment ago.
int free_pair()
{
    for (int attempt = 0; attempt < 50; attempt++) {
        // Binding to port 0 lets the kernel choose a port, which getsockname then reads back. If
        // it chose 40000, the second socket tries 40001; when that one is taken, both are closed
        // and another attempt starts.
        const int a = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t len = sizeof addr;
        ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
        const int port = ntohs(addr.sin_port);
        const int b = ::socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_port = htons(static_cast<uint16_t>(port + 1));
        // For port 65535 the neighbour would be cast to 0, and binding to 0 would succeed on some
        // unrelated port, hence the range test before the bind.
        const bool ok = port < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(a);
        ::close(b);
        if (ok) {
            return port;
        }
    }
    return -1;
}

int run_requests(long count)
{
    kv::ini_server();
    kv::add_handler("POST", "move", move_handler);
    const int port = free_pair();
    if (port < 0 || kv::launch_tcp_server(port) != 1) {
        std::fprintf(stderr, "bench_profile: cannot launch the server\n");
        return 1;
    }
    const int request = kvbench::connect_client(port, std::chrono::seconds(5));
    const int notification = kvbench::connect_client(port + 1, std::chrono::seconds(5));
    if (request < 0 || notification < 0) {
        std::fprintf(stderr, "bench_profile: cannot connect\n");
        return 1;
    }
    static const char body[] = "POST move\n{\"x\": 3, \"y\": 4}";
    char buffer[256];
    long answered = 0;
    for (long i = 0; i < count; i++) {
        if (::send(request, body, sizeof body - 1, MSG_NOSIGNAL) < 0) {
            break;
        }
        size_t have = 0;
        while (have == 0 || buffer[have - 1] != '\n') {
            const ssize_t n = ::recv(request, buffer + have, sizeof buffer - have - 1, 0);
            if (n <= 0) {
                std::fprintf(stderr, "bench_profile: no reply\n");
                return 1;
            }
            have += static_cast<size_t>(n);
        }
        answered++;
    }
    std::printf("%ld replies\n", answered);
    // The process ends with the server threads still blocked; nothing needs
    // them to stop.
    std::fflush(stdout);
    _exit(answered == count ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_profile parse-demo|parse-move|parse-flat|encode|ftoa|request [count]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const long count = argc > 2 ? std::max(1L, std::min(std::atol(argv[2]), 100'000'000L)) : 10000;
    if (mode == "request") {
        return run_requests(count);
    }
    const std::string flat = kvtest::flat_object();
    // The mode is decided once, so that the loop holds nothing but the work.
    enum { parse_demo, parse_move, parse_flat, encode, ftoa } work;
    if (mode == "parse-demo") {
        work = parse_demo;
    } else if (mode == "parse-move") {
        work = parse_move;
    } else if (mode == "parse-flat") {
        work = parse_flat;
    } else if (mode == "encode") {
        work = encode;
    } else if (mode == "ftoa") {
        work = ftoa;
    } else {
        std::fprintf(stderr, "bench_profile: unknown mode %s\n", mode.c_str());
        return 2;
    }
    double sink = 0;
    for (long i = 0; i < count; i++) {
        switch (work) {
        case parse_demo:
            sink += parse_once(demo_text, "nb");
            break;
        case parse_move:
            sink += parse_once(move_text, "y");
            break;
        case parse_flat:
            sink += parse_once(flat.c_str(), "player_rank_39");
            break;
        case encode:
            sink += static_cast<double>(encode_once());
            break;
        case ftoa: {
            char buffer[24];
            kv::ftoa(buffer, 2, 25.698f + static_cast<float>(i % 2));
            sink += buffer[0];
            break;
        }
        }
    }
    std::printf("%s x %ld: %g\n", mode.c_str(), count, sink);
    return 0;
}
