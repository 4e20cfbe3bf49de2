#include "fleet/sdk_stub.hpp"

#include <cstdlib>
#include <optional>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.hpp"

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

// One request read whole (head and Content-Length body) within the deadline.
std::optional<SdkCall> read_call(int fd, Clock::time_point deadline)
{
    std::string raw;
    char buffer[4096];
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
        if (head_end != std::string::npos && raw.size() >= head_end + 4 + length) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        raw.append(buffer, static_cast<size_t>(n));
        if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
            std::smatch m;
            const std::string head = raw.substr(0, head_end);
            if (std::regex_search(head, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)"))) {
                length = std::stoul(m[1]);
            }
        }
    }
    SdkCall call;
    call.at = Clock::now();
    const size_t space = raw.find(' ');
    const size_t second = raw.find(' ', space + 1);
    call.method = raw.substr(0, space);
    call.path = raw.substr(space + 1, second - space - 1);
    call.body = raw.substr(head_end + 4, length);
    return call;
}

// The string value of `key` in a flat JSON body, or nullopt (also when the
// value is not a string).
std::optional<std::string> string_field(const std::string& body, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\"" + key + "\" *: *\"((?:[^\"\\\\]|\\\\.)*)\""))) {
        return std::nullopt;
    }
    return m[1].str();
}

std::string counter_json(const std::string& name, int64_t count)
{
    return "{\"name\":\"" + name + "\",\"count\":\"" + std::to_string(count) + "\",\"capacity\":\"1000\"}";
}

const std::string game_server_json =
    "{\"object_meta\":{\"name\":\"grid-game-x7k2p\",\"namespace\":\"default\"},"
    "\"status\":{\"state\":\"Ready\",\"address\":\"127.0.0.1\",\"ports\":[{\"name\":\"web\",\"port\":7601}]}}";

}  // namespace

SdkStub::SdkStub(SdkMode mode, std::chrono::milliseconds listen_after) : mode_(mode)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    port_ = local_port(listener_);
    thread_ = std::thread([this, listen_after] { run(listen_after); });
}

SdkStub::~SdkStub()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        stop_changed_.notify_all();
    }
    thread_.join();
    ::close(listener_);
    for (const int fd : held_) {
        ::close(fd);
    }
}

void SdkStub::set_mode(SdkMode mode)
{
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = mode;
}

void SdkStub::run(std::chrono::milliseconds listen_after)
{
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (mode_ == SdkMode::refuse || stop_changed_.wait_for(guard, listen_after, [&] { return stopping_; })) {
            stop_changed_.wait(guard, [&] { return stopping_; });
            return;
        }
    }
    ::listen(listener_, 256);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) {
                return;
            }
        }
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
        }
    }
}

void SdkStub::serve(int fd)
{
    const std::optional<SdkCall> call = read_call(fd, Clock::now() + std::chrono::seconds(2));
    if (!call) {
        ::close(fd);
        return;
    }
    std::pair<int, std::string> reply;
    {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(*call);
        if (mode_ == SdkMode::hang) {
            held_.push_back(fd);
            return;
        }
        reply = mode_ == SdkMode::fail ? std::make_pair(500, std::string("{\"error\":\"internal\"}")) : answer(*call);
    }
    const char* reason = reply.first == 200 ? "OK" : reply.first == 500 ? "Internal Server Error" : "Bad Request";
    std::string head = "HTTP/1.1 " + std::to_string(reply.first) + " " + reason +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    std::string bytes;
    if (call->path == "/gameserver" && reply.first == 200) {
        // As a Go server sends a body it did not measure first: in chunks.
        const std::string& b = reply.second;
        const size_t half = b.size() / 2;
        auto chunk = [](const std::string& part) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx", part.size());
            return std::string(size) + "\r\n" + part + "\r\n";
        };
        bytes = head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(b.substr(0, half)) + chunk(b.substr(half)) +
                "0\r\n\r\n";
    } else {
        bytes = head + "Content-Length: " + std::to_string(reply.second.size()) + "\r\n\r\n" + reply.second;
    }
    send_all(fd, bytes);
    ::close(fd);
}

std::pair<int, std::string> SdkStub::answer(const SdkCall& call)
{
    static const std::regex counter_path("/v1beta1/counters/([A-Za-z0-9._-]+)");
    static const std::regex list_path("/v1beta1/lists/([A-Za-z0-9._-]+):(addValue|removeValue)");
    std::smatch m;
    const std::pair<int, std::string> bad{400, "{\"error\":\"bad request\"}"};
    const std::pair<int, std::string> empty{200, "{}"};
    if (call.method == "POST" &&
        (call.path == "/ready" || call.path == "/health" || call.path == "/shutdown" || call.path == "/allocate")) {
        return empty;
    }
    if (call.method == "POST" && call.path == "/reserve") {
        return string_field(call.body, "seconds") ? empty : bad;
    }
    if (call.method == "PUT" && (call.path == "/metadata/label" || call.path == "/metadata/annotation")) {
        return string_field(call.body, "key") && string_field(call.body, "value") ? empty : bad;
    }
    if (call.method == "GET" && call.path == "/gameserver") {
        return {200, game_server_json};
    }
    if (std::regex_match(call.path, m, counter_path)) {
        const std::string name = m[1];
        if (undeclared_.count(name) != 0) {
            return {404, "{\"error\":\"counter not found\"}"};
        }
        if (call.method == "GET") {
            return {200, counter_json(name, counters_[name])};
        }
        if (call.method == "PATCH") {
            const std::optional<std::string> diff = string_field(call.body, "countDiff");
            if (!diff || !std::regex_match(*diff, std::regex("-?[0-9]+"))) {
                return bad;
            }
            counters_[name] += std::stoll(*diff);
            return {200, counter_json(name, counters_[name])};
        }
    }
    if (call.method == "POST" && std::regex_match(call.path, m, list_path)) {
        const std::optional<std::string> value = string_field(call.body, "value");
        if (!value) {
            return bad;
        }
        std::set<std::string>& values = lists_[m[1]];
        const bool adding = m[2] == "addValue";
        if (adding ? !values.insert(*value).second : values.erase(*value) == 0) {
            return {adding ? 409 : 404, "{\"error\":\"value\"}"};
        }
        return {200, "{\"name\":\"" + m[1].str() + "\"}"};
    }
    return {404, "{\"error\":\"not found\"}"};
}

std::vector<SdkCall> SdkStub::calls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

size_t SdkStub::count(const std::string& method, const std::string& path) const
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const SdkCall& c : calls_) {
        n += c.method == method && c.path == path ? 1 : 0;
    }
    return n;
}

int64_t SdkStub::counter(const std::string& name) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = counters_.find(name);
    return found == counters_.end() ? 0 : found->second;
}

std::set<std::string> SdkStub::list(const std::string& name) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = lists_.find(name);
    return found == lists_.end() ? std::set<std::string>{} : found->second;
}

void SdkStub::undeclare(const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    undeclared_.insert(name);
}

}  // namespace kvtest
