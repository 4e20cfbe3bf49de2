// How much a stranger can make the server write: each attack below runs for
// a few seconds against the library's server in this process, and the report
// lines it causes are counted through the report handler, standard output
// through a pipe. The figures go in the reliability table of
// docs/reliability.md.
//
//   bench_reports [--seconds S]
//
// Attacks, each from its own 127.0.0.x addresses, within every join cap:
//   expiring   request connections opened alone and left to expire (pairing
//              limit 100 ms), 64 held at a time from 16 addresses;
//   bad-byte   one client sending the 1-byte request "x" twice, then a good
//              request (so that it is never ended), waiting for each answer;
//   unmasked   WebSocket upgrades each followed by one unmasked frame;
//   churn      clients that join (one answered request) and leave at once.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_common.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"
#include "kestrelvaunty/web/web_server.hpp"

namespace kv = kestrelvaunty;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<long> report_lines{0};
std::atomic<long> report_bytes{0};
std::atomic<long> out_bytes{0};

void count_report(const char* line, size_t length, void*)
{
    (void)line;
    report_lines++;
    report_bytes += static_cast<long>(length);
}

// Standard output into a pipe whose bytes are counted; the figures go to
// the saved descriptor.
int real_stdout = -1;
void count_stdout()
{
    int fds[2];
    if (::pipe(fds) != 0) {
        std::exit(2);
    }
    std::fflush(stdout);
    real_stdout = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    std::thread([fd = fds[0]] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            out_bytes += n;
        }
    }).detach();
}

void say(const std::string& text)
{
    ssize_t ignored = ::write(real_stdout, text.data(), text.size());
    (void)ignored;
}

// A TCP connection from 127.0.0.`host` to 127.0.0.1:port, or -1.
int connect_from(int host, int port)
{
    return kvbench::connect_client_from("127.0.0." + std::to_string(host), port, std::chrono::milliseconds(0));
}

bool send_text(int fd, const std::string& text)
{
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until `until` is in what came, the peer closes or 2 s pass.
std::string read_until(int fd, const std::string& until)
{
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got.find(until) == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

struct Figures {
    double seconds = 0;
    long lines = 0;
    long bytes = 0;
    long out = 0;
    long actions = 0;
    long attacker_bytes = 0;
};

template <typename Attack>
Figures measure(double seconds, Attack attack)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what came before settles
    const long lines = report_lines, bytes = report_bytes, out = out_bytes;
    const auto start = Clock::now();
    const Clock::time_point until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Figures f;
    attack(until, f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last reports land
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.lines = report_lines - lines;
    f.bytes = report_bytes - bytes;
    f.out = out_bytes - out;
    return f;
}

void print(const char* name, const char* per, const Figures& f)
{
    char line[512];
    std::snprintf(line, sizeof line,
                  "%-9s %6.1f report lines/s %9.0f report bytes/s %8.0f stdout bytes/s | %6ld x %s, "
                  "%7.1f report bytes and %5.1f stdout bytes per %s",
                  name, f.lines / f.seconds, f.bytes / f.seconds, f.out / f.seconds, f.actions, per,
                  f.actions > 0 ? static_cast<double>(f.bytes) / f.actions : 0.0,
                  f.actions > 0 ? static_cast<double>(f.out) / f.actions : 0.0, per);
    std::string text = line;
    if (f.attacker_bytes > 0) {
        std::snprintf(line, sizeof line, ", %.1f report bytes per attacker byte",
                      static_cast<double>(f.bytes) / f.attacker_bytes);
        text += line;
    }
    say(text + "\n");
}

// Waits until the server closes `fd` (or 2 s pass).
void wait_closed(int fd)
{
    read_until(fd, std::string(1, '\0') + "never");
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    kv::set_report_handler(count_report, nullptr);
    count_stdout();
    kv::ini_server();
    kv::add_handler("GET", "ok", [](int id, kv::JsonParser*) {
        kv::JsonEncoder e;
        kv::ini_encoder(&e);
        kv::add_integer(&e, "id", id);
        kv::send_client(id, &e);
        kv::clean_json_encoder(&e);
        return 0;
    });
    kv::set_server_timeouts(5000, 100);
    if (kv::launch_tcp_server(0) != 1 || kv::launch_web_server(0) != 1) {
        say("the server did not start\n");
        return 1;
    }
    const int port = kv::bound_tcp_port();
    const int web_port = kv::get_web_port();

    print("expiring", "expiry", measure(seconds, [&](Clock::time_point until, Figures& f) {
              std::vector<std::thread> threads;
              std::atomic<long> expired{0};
              for (int t = 0; t < 16; t++) {
                  threads.emplace_back([&, t] {
                      while (Clock::now() < until) {
                          int held[4];
                          for (int& fd : held) {
                              fd = connect_from(10 + t, port);
                          }
                          for (const int fd : held) {
                              if (fd >= 0) {
                                  wait_closed(fd);
                                  ::close(fd);
                                  expired++;
                              }
                          }
                      }
                  });
              }
              for (std::thread& t : threads) {
                  t.join();
              }
              f.actions = expired;
          }));

    print("bad-byte", "bad request", measure(seconds, [&](Clock::time_point until, Figures& f) {
              const int request = connect_from(40, port);
              const int notification = connect_from(40, port + 1);
              if (request < 0 || notification < 0 || !send_text(request, "GET ok") ||
                  read_until(request, "\n").empty()) {
                  say("bad-byte: could not join\n");
                  return;
              }
              while (Clock::now() < until) {
                  for (const char* sent : {"x", "x", "GET ok"}) {
                      if (!send_text(request, sent) || read_until(request, "}\n").empty()) {
                          say("bad-byte: the client was ended\n");
                          return;
                      }
                      f.attacker_bytes += static_cast<long>(std::strlen(sent));
                  }
                  f.actions += 2;
              }
              ::close(request);
              ::close(notification);
          }));

    print("unmasked", "connection", measure(seconds, [&](Clock::time_point until, Figures& f) {
              const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web_port) +
                                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                          "Sec-WebSocket-Version: 13\r\n\r\n";
              // A text frame "GET ok" without the mask bit.
              const std::string frame = std::string("\x81\x06", 2) + "GET ok";
              for (int n = 0; Clock::now() < until; n++) {
                  const int fd = connect_from(50 + n % 16, web_port);
                  if (fd < 0) {
                      continue;
                  }
                  if (send_text(fd, upgrade) && read_until(fd, "\r\n\r\n").find(" 101 ") != std::string::npos &&
                      send_text(fd, frame)) {
                      wait_closed(fd);
                      f.actions++;
                      f.attacker_bytes += static_cast<long>(upgrade.size() + frame.size());
                  }
                  ::close(fd);
              }
          }));

    print("churn", "session", measure(seconds, [&](Clock::time_point until, Figures& f) {
              for (int n = 0; Clock::now() < until; n++) {
                  const int host = 70 + n % 16;
                  const int request = connect_from(host, port);
                  const int notification = connect_from(host, port + 1);
                  if (request >= 0 && notification >= 0 && send_text(request, "GET ok") &&
                      !read_until(request, "\n").empty()) {
                      f.actions++;
                  }
                  if (notification >= 0) {
                      ::close(notification);
                  }
                  if (request >= 0) {
                      ::close(request);
                  }
              }
          }));

    kv::shutdown_server();
    kv::set_report_handler(nullptr, nullptr);
    return 0;
}
