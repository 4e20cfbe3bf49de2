#include "kestrelvaunty/fleet/http_call.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrelvaunty::fleet_detail {

namespace {

using Clock = std::chrono::steady_clock;

// A socket closed at the end of the scope.
struct Socket {
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

std::string system_text(int error)
{
    if (error == ECONNREFUSED) {
        return "connexion refusée";
    }
    char text[128];
    return ::strerror_r(error, text, sizeof text);
}

HttpAnswer failed(std::string why)
{
    HttpAnswer answer;
    answer.failure = std::move(why);
    return answer;
}

// The value of header `name` (lower case) in `head`, or nullopt.
std::optional<std::string_view> header(std::string_view head, std::string_view name)
{
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
        const size_t colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (size_t i = 0; i < colon && same; ++i) {
                same = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
            }
            if (same) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                    value.remove_prefix(1);
                }
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                    value.remove_suffix(1);
                }
                return value;
            }
        }
        at = end;
    }
    return std::nullopt;
}

// Undoes the chunked transfer coding; nullopt when `raw` is not whole.
std::optional<std::string> unchunk(std::string_view raw)
{
    std::string out;
    for (;;) {
        const size_t line_end = raw.find("\r\n");
        if (line_end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string size_text(raw.substr(0, line_end));
        char* end = nullptr;
        const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
        if (end == size_text.c_str()) {
            return std::nullopt;
        }
        raw.remove_prefix(line_end + 2);
        if (size == 0) {
            return out;
        }
        if (raw.size() < size + 2) {
            return std::nullopt;
        }
        out.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
    }
}

}  // namespace

std::string json_quoted(std::string_view value)
{
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

HttpAnswer http_call(int port, std::string_view method, std::string_view path, std::string_view body,
                     std::chrono::milliseconds timeout, uint32_t address)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        return failed(system_text(errno));
    }
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address != 0 ? address : htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            return failed(system_text(errno));
        }
        if (!wait_for(s.fd, POLLOUT, deadline)) {
            return failed("délai dépassé");
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            return failed(system_text(error));
        }
    }

    std::string request;
    request.reserve(160 + body.size());
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n");
    if (!body.empty()) {
        request.append("Content-Type: application/json\r\n");
    }
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(s.fd, POLLOUT, deadline)) {
                return failed("délai dépassé");
            }
        } else {
            return failed(system_text(errno));
        }
    }

    // Read to the end of the answer: Content-Length when given, the
    // connection's end otherwise.
    std::string raw;
    size_t head_end = std::string::npos;
    std::optional<size_t> expected;
    bool chunked = false;
    char buffer[4096];
    for (;;) {
        if (head_end != std::string::npos && expected && raw.size() >= head_end + 4 + *expected) {
            break;
        }
        if (chunked && raw.size() > head_end + 4 && unchunk(std::string_view(raw).substr(head_end + 4))) {
            break;
        }
        if (!wait_for(s.fd, POLLIN, deadline)) {
            return failed("délai dépassé");
        }
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return failed(system_text(errno));
        }
        raw.append(buffer, static_cast<size_t>(n));
        if (raw.size() > (1u << 20)) {
            return failed("réponse trop longue");
        }
        if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
            const std::string_view head(raw.data(), head_end);
            if (const auto length = header(head, "content-length")) {
                expected = std::strtoul(std::string(*length).c_str(), nullptr, 10);
            }
            if (const auto coding = header(head, "transfer-encoding")) {
                chunked = coding->find("chunked") != std::string_view::npos;
            }
        }
    }
    int status = 0;
    if (head_end == std::string::npos || std::sscanf(raw.c_str(), "HTTP/1.%*d %3d", &status) != 1 || status < 100) {
        return failed("réponse illisible");
    }
    HttpAnswer answer;
    answer.status = status;
    const std::string_view payload = std::string_view(raw).substr(head_end + 4);
    if (chunked) {
        std::optional<std::string> whole = unchunk(payload);
        if (!whole) {
            return failed("réponse incomplète");
        }
        answer.body = std::move(*whole);
    } else {
        answer.body = std::string(expected ? payload.substr(0, *expected) : payload);
        if (expected && answer.body.size() < *expected) {
            return failed("réponse incomplète");
        }
    }
    return answer;
}

}  // namespace kestrelvaunty::fleet_detail
