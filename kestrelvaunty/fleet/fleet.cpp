#include "kestrelvaunty/fleet/fleet.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "kestrelvaunty/fleet/http_call.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/util/report.hpp"
#ifdef KESTRELVAUNTY_WEB
#include "kestrelvaunty/web/web_server.hpp"
#endif

namespace kestrelvaunty {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds first_backoff{100};
constexpr milliseconds longest_backoff{2000};
// How often Ready looks at the ports while they are not all listening yet.
constexpr milliseconds port_look{20};

// One call of the SDK's REST interface. A counter's change is kept as a
// number until it leaves, so that the changes queued behind a slow call
// fold into one.
struct Call {
    std::string method;
    std::string path;
    std::string body;
    std::string counter;  // PATCH of this counter by `diff` when not empty
    int64_t diff = 0;
};

enum class Outcome { done, rejected, retry };

// What the module holds while attached. Shared with the listeners and the
// threads, so that an event still running after fleet_detach finds it alive.
struct Fleet {
    FleetOptions options;
    int port = 0;
    unsigned ready_ports = 0;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Call> queue;
    bool stopping = false;
    bool draining = false;
    bool drained = false;
    int live = 0;  // clients in, from the join and leave events

    // The outage in progress, if any, and what has been reported.
    std::mutex link_lock;
    std::optional<Clock::time_point> failing_since;
    bool outage_reported = false;
    std::set<std::string> rejections_reported;

    int wake[2] = {-1, -1};  // the health thread's: 't' SIGTERM, 'q' stop
    std::thread worker;
    std::thread health;
    std::thread drainer;
    int listener = 0;
    bool catches_sigterm = false;
    struct sigaction previous {};
};

std::mutex attach_lock;
std::shared_ptr<Fleet> attached;
// The wake pipe's writing end, for the signal handler (which may touch
// nothing else).
std::atomic<int> sigterm_fd{-1};

extern "C" void on_sigterm(int)
{
    const int saved = errno;
    const int fd = sigterm_fd.load();
    if (fd >= 0) {
        const char c = 't';
        [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
    }
    errno = saved;
}

std::shared_ptr<Fleet> current()
{
    std::lock_guard<std::mutex> guard(attach_lock);
    return attached;
}

// --- Calls and their reports ---------------------------------------------------

void link_succeeded(Fleet& f)
{
    std::lock_guard<std::mutex> guard(f.link_lock);
    f.failing_since.reset();
    f.outage_reported = false;
}

void link_failed(Fleet& f, const Call& call, const std::string& why)
{
    std::lock_guard<std::mutex> guard(f.link_lock);
    const Clock::time_point now = Clock::now();
    if (!f.failing_since) {
        f.failing_since = now;
    }
    if (f.outage_reported || now - *f.failing_since < milliseconds(f.options.retry_ms)) {
        return;
    }
    f.outage_reported = true;
    KV_REPORT_MESSAGE(("Serveur SDK Agones injoignable (" + call.method + " " + call.path + " : " + why +
                       "), nouveaux essais sans autre rapport")
                          .c_str());
}

void rejected(Fleet& f, const Call& call, int status)
{
    std::lock_guard<std::mutex> guard(f.link_lock);
    if (!f.rejections_reported.insert(call.method + " " + call.path).second) {
        return;
    }
    KV_REPORT_MESSAGE(("Appel refusé par le serveur SDK Agones (" + call.method + " " + call.path + " : statut " +
                       std::to_string(status) + "), abandonné")
                          .c_str());
}

// One exchange; `answer` gets the body of a success.
Outcome attempt(Fleet& f, const Call& call, milliseconds timeout, std::string* answer = nullptr)
{
    const std::string body =
        call.counter.empty() ? call.body : "{\"countDiff\": \"" + std::to_string(call.diff) + "\"}";
    fleet_detail::HttpAnswer a = fleet_detail::http_call(f.port, call.method, call.path, body, timeout);
    if (a.status >= 200 && a.status < 300) {
        link_succeeded(f);
        if (answer != nullptr) {
            *answer = std::move(a.body);
        }
        return Outcome::done;
    }
    if (a.status >= 400 && a.status < 500) {
        link_succeeded(f);  // the SDK server is there
        rejected(f, call, a.status);
        return Outcome::rejected;
    }
    link_failed(f, call, a.status != 0 ? "statut " + std::to_string(a.status) : a.failure);
    return Outcome::retry;
}

milliseconds call_timeout(const Fleet& f)
{
    return milliseconds(std::max(f.options.call_timeout_ms, 1));
}

// Tries `call` until it is done or rejected; false when stopped first.
bool deliver(Fleet& f, const Call& call)
{
    milliseconds backoff = first_backoff;
    while (attempt(f, call, call_timeout(f)) == Outcome::retry) {
        std::unique_lock<std::mutex> guard(f.lock);
        if (f.changed.wait_for(guard, backoff, [&] { return f.stopping; })) {
            return false;
        }
        backoff = std::min(backoff * 2, longest_backoff);
    }
    return true;
}

void enqueue(Fleet& f, Call call)
{
    std::lock_guard<std::mutex> guard(f.lock);
    if (!call.counter.empty() && !f.queue.empty() && f.queue.back().counter == call.counter) {
        f.queue.back().diff += call.diff;
        if (f.queue.back().diff == 0) {
            f.queue.pop_back();
        }
        return;
    }
    f.queue.push_back(std::move(call));
    f.changed.notify_all();
}

int enqueue_current(Call call)
{
    const std::shared_ptr<Fleet> f = current();
    if (!f) {
        return 0;
    }
    enqueue(*f, std::move(call));
    return 1;
}

Call counter_call(const std::string& name, int64_t diff)
{
    Call call{"PATCH", "/v1beta1/counters/" + name, "", name, diff};
    return call;
}

Call list_call(const std::string& name, const char* verb, const std::string& value)
{
    return Call{"POST", "/v1beta1/lists/" + name + verb, "{\"value\": " + fleet_detail::json_quoted(value) + "}", "",
                0};
}

Call metadata_call(const char* kind, const std::string& key, const std::string& value)
{
    return Call{"PUT", std::string("/metadata/") + kind,
                "{\"key\": " + fleet_detail::json_quoted(key) + ", \"value\": " + fleet_detail::json_quoted(value) +
                    "}",
                "", 0};
}

// A name that fits in a path as it is.
bool plain_name(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// --- The lifecycle -------------------------------------------------------------

#ifdef KESTRELVAUNTY_WEB
// get_web_port keeps the last port after shutdown_server: only an answer
// shows that it listens. Asked on the game's own address when it chose one,
// since 127.0.0.1 is then not served.
bool web_listening()
{
    const int web = get_web_port();
    const uint32_t address = bind_ipv4() != htonl(INADDR_ANY) ? bind_ipv4() : 0;
    return web != 0 && fleet_detail::http_call(web, "GET", "/healthz", "", port_look * 10, address).status == 200;
}
#endif

bool ports_listening(unsigned ports)
{
    if ((ports & fleet_port_tcp) != 0 && bound_tcp_port() == 0) {
        return false;
    }
    if ((ports & fleet_port_udp) != 0 && bound_udp_port() == 0) {
        return false;
    }
#ifdef KESTRELVAUNTY_WEB
    if ((ports & fleet_port_web) != 0 && !web_listening()) {
        return false;
    }
#endif
    return true;
}

unsigned launched_ports()
{
    unsigned ports = 0;
    ports |= bound_tcp_port() != 0 ? fleet_port_tcp : 0u;
    ports |= bound_udp_port() != 0 ? fleet_port_udp : 0u;
#ifdef KESTRELVAUNTY_WEB
    ports |= web_listening() ? fleet_port_web : 0u;
#endif
    return ports != 0 ? ports : fleet_port_tcp;
}

// Ready once the ports listen, then the queued calls, in order.
void run_worker(Fleet& f)
{
    {
        std::unique_lock<std::mutex> guard(f.lock);
        while (!ports_listening(f.ready_ports)) {
            if (f.changed.wait_for(guard, port_look, [&] { return f.stopping; })) {
                return;
            }
        }
    }
    if (!deliver(f, Call{"POST", "/ready", "{}", "", 0})) {
        return;
    }
    for (;;) {
        Call call;
        {
            std::unique_lock<std::mutex> guard(f.lock);
            f.changed.wait(guard, [&] { return f.stopping || !f.queue.empty(); });
            if (f.stopping) {
                return;
            }
            call = std::move(f.queue.front());
            f.queue.pop_front();
        }
        if (!deliver(f, call)) {
            return;
        }
    }
}

void drain(Fleet& f)
{
    {
        std::unique_lock<std::mutex> guard(f.lock);
        if (f.draining) {
            f.changed.wait(guard, [&] { return f.drained || f.stopping; });
            return;
        }
        f.draining = true;
    }
    set_accepting_clients(0);
    if (!f.options.drain_resource.empty()) {
        JsonEncoder notice;
        ini_encoder(&notice);
        if (f.options.drain_object) {
            f.options.drain_object(&notice);
        }
        notify_all(f.options.drain_method.c_str(), f.options.drain_resource.c_str(), &notice);
        clean_json_encoder(&notice);
    }
    {
        std::unique_lock<std::mutex> guard(f.lock);
        f.changed.wait_for(guard, milliseconds(std::max(f.options.drain_ms, 0)),
                           [&] { return f.live <= 0 || f.stopping; });
    }
    // One try only: the pod is going anyway, and the grace period runs.
    attempt(f, Call{"POST", "/shutdown", "{}", "", 0}, call_timeout(f));
    shutdown_server();
    set_accepting_clients(1);
    std::lock_guard<std::mutex> guard(f.lock);
    f.drained = true;
    f.changed.notify_all();
}

// Pings on a steady period; a ping missed (a slow answer) is not made up
// for, the next one keeps the period. Also takes SIGTERM from the handler.
void run_health(const std::shared_ptr<Fleet>& shared)
{
    Fleet& f = *shared;
    const milliseconds period(std::max(f.options.health_period_ms, 1));
    const Call ping{"POST", "/health", "{}", "", 0};
    Clock::time_point next = Clock::now();
    for (;;) {
        const auto wait = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count();
        pollfd p{f.wake[0], POLLIN, 0};
        const int n = ::poll(&p, 1, wait > 0 ? static_cast<int>(wait) : 0);
        if (n > 0) {
            char c = 0;
            if (::read(f.wake[0], &c, 1) == 1 && c == 't') {
                std::lock_guard<std::mutex> guard(f.lock);
                if (!f.draining && !f.drainer.joinable()) {
                    f.drainer = std::thread([shared] { drain(*shared); });
                }
                continue;
            }
            return;  // 'q', or the pipe is gone
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        attempt(f, ping, std::min(call_timeout(f), period));
        next += period;
        const Clock::time_point now = Clock::now();
        if (next <= now) {
            next = now + period - std::chrono::duration_cast<Clock::duration>(now - next) % period;
        }
    }
}

std::optional<int> sdk_port_from_environment()
{
    const char* text = std::getenv("AGONES_SDK_HTTP_PORT");
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) {
        KV_REPORT_MESSAGE(
            ("Variable AGONES_SDK_HTTP_PORT invalide : « " + std::string(text) + " », le jeu reste hors de la flotte")
                .c_str());
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

int fleet_attach(const FleetOptions& options)
{
    std::optional<int> port = options.sdk_port > 0 ? std::optional<int>(options.sdk_port) : std::nullopt;
    if (!port && !(port = sdk_port_from_environment())) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(attach_lock);
    if (attached) {
        KV_REPORT_MESSAGE("Module de flotte déjà attaché");
        return -1;
    }
    if ((!options.players_counter.empty() && !plain_name(options.players_counter)) ||
        (!options.players_list.empty() && !plain_name(options.players_list))) {
        KV_REPORT_MESSAGE("Nom de compteur ou de liste Agones invalide (lettres, chiffres, « - », « _ », « . »)");
        return -1;
    }
    auto f = std::make_shared<Fleet>();
    f->options = options;
    f->port = *port;
    f->ready_ports = options.ready_ports != 0 ? options.ready_ports : launched_ports();
#ifndef KESTRELVAUNTY_WEB
    f->ready_ports &= ~static_cast<unsigned>(fleet_port_web);
#endif
    if (::pipe2(f->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        KV_REPORT_PERROR("Impossible de créer le tube du module de flotte ");
        return -1;
    }

    // The module's threads take no signal: the application's own threads
    // keep them (its sigwait, or the handler below).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        f->worker = std::thread([f] { run_worker(*f); });
        f->health = std::thread([f] { run_health(f); });
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        KV_REPORT_MESSAGE("Impossible de créer les threads du module de flotte");
        {
            std::lock_guard<std::mutex> inner(f->lock);
            f->stopping = true;
            f->changed.notify_all();
        }
        const char q = 'q';
        [[maybe_unused]] const ssize_t n = ::write(f->wake[1], &q, 1);
        if (f->worker.joinable()) {
            f->worker.join();
        }
        ::close(f->wake[0]);
        ::close(f->wake[1]);
        return -1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    const std::weak_ptr<Fleet> weak = f;
    f->listener = add_client_listener(
        [weak](int id) {
            if (const std::shared_ptr<Fleet> fleet = weak.lock()) {
                {
                    std::lock_guard<std::mutex> inner(fleet->lock);
                    fleet->live++;
                }
                if (!fleet->options.players_counter.empty()) {
                    enqueue(*fleet, counter_call(fleet->options.players_counter, 1));
                }
                if (!fleet->options.players_list.empty()) {
                    enqueue(*fleet, list_call(fleet->options.players_list, ":addValue", std::to_string(id)));
                }
            }
        },
        [weak](int id) {
            if (const std::shared_ptr<Fleet> fleet = weak.lock()) {
                {
                    std::lock_guard<std::mutex> inner(fleet->lock);
                    fleet->live--;
                    fleet->changed.notify_all();
                }
                if (!fleet->options.players_counter.empty()) {
                    enqueue(*fleet, counter_call(fleet->options.players_counter, -1));
                }
                if (!fleet->options.players_list.empty()) {
                    enqueue(*fleet, list_call(fleet->options.players_list, ":removeValue", std::to_string(id)));
                }
            }
        });

    if (options.drain_on_sigterm) {
        struct sigaction now {};
        if (::sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) {
            sigterm_fd = f->wake[1];
            struct sigaction mine {};
            mine.sa_handler = on_sigterm;
            sigemptyset(&mine.sa_mask);
            mine.sa_flags = SA_RESTART;
            f->catches_sigterm = ::sigaction(SIGTERM, &mine, &f->previous) == 0;
        }
    }
    attached = std::move(f);
    return 1;
}

bool fleet_active()
{
    return current() != nullptr;
}

void fleet_detach()
{
    std::shared_ptr<Fleet> f;
    {
        std::lock_guard<std::mutex> guard(attach_lock);
        f = std::move(attached);
    }
    if (!f) {
        return;
    }
    if (f->catches_sigterm) {
        ::sigaction(SIGTERM, &f->previous, nullptr);
        sigterm_fd = -1;
    }
    remove_client_listener(f->listener);
    {
        std::lock_guard<std::mutex> guard(f->lock);
        f->stopping = true;
        f->changed.notify_all();
    }
    const char q = 'q';
    [[maybe_unused]] const ssize_t n = ::write(f->wake[1], &q, 1);
    f->worker.join();
    f->health.join();
    // The drainer is started only by the health thread, now gone.
    if (f->drainer.joinable()) {
        f->drainer.join();
    }
    ::close(f->wake[0]);
    ::close(f->wake[1]);
}

int fleet_shutdown()
{
    return enqueue_current(Call{"POST", "/shutdown", "{}", "", 0});
}

int fleet_drain()
{
    const std::shared_ptr<Fleet> f = current();
    if (!f) {
        return 0;
    }
    drain(*f);
    return 1;
}

int fleet_wait()
{
    const std::shared_ptr<Fleet> f = current();
    if (!f) {
        return 0;
    }
    std::unique_lock<std::mutex> guard(f->lock);
    f->changed.wait(guard, [&] { return f->drained || f->stopping; });
    return f->drained ? 1 : 0;
}

int fleet_allocate()
{
    return enqueue_current(Call{"POST", "/allocate", "{}", "", 0});
}

int fleet_reserve(int seconds)
{
    if (seconds < 0) {
        return 0;
    }
    return enqueue_current(Call{"POST", "/reserve", "{\"seconds\": \"" + std::to_string(seconds) + "\"}", "", 0});
}

int fleet_set_label(const std::string& key, const std::string& value)
{
    return enqueue_current(metadata_call("label", key, value));
}

int fleet_set_annotation(const std::string& key, const std::string& value)
{
    return enqueue_current(metadata_call("annotation", key, value));
}

int fleet_counter_add(const std::string& name, int64_t diff)
{
    return plain_name(name) ? enqueue_current(counter_call(name, diff)) : 0;
}

int fleet_list_add(const std::string& name, const std::string& value)
{
    return plain_name(name) ? enqueue_current(list_call(name, ":addValue", value)) : 0;
}

int fleet_list_remove(const std::string& name, const std::string& value)
{
    return plain_name(name) ? enqueue_current(list_call(name, ":removeValue", value)) : 0;
}

namespace {

std::optional<std::string> read_now(const Call& call)
{
    const std::shared_ptr<Fleet> f = current();
    if (!f) {
        return std::nullopt;
    }
    const Clock::time_point deadline = Clock::now() + milliseconds(std::max(f->options.retry_ms, 0));
    milliseconds backoff = first_backoff;
    std::string body;
    for (;;) {
        const Outcome o = attempt(*f, call, call_timeout(*f), &body);
        if (o == Outcome::done) {
            return body;
        }
        if (o == Outcome::rejected || Clock::now() + backoff >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, longest_backoff);
    }
}

}  // namespace

std::optional<std::string> fleet_gameserver()
{
    return read_now(Call{"GET", "/gameserver", "", "", 0});
}

std::optional<int64_t> fleet_counter(const std::string& name)
{
    if (!plain_name(name)) {
        return std::nullopt;
    }
    const std::optional<std::string> body = read_now(Call{"GET", "/v1beta1/counters/" + name, "", "", 0});
    if (!body) {
        return std::nullopt;
    }
    // {"name": "players", "count": "3", "capacity": "10"}: int64 as a string.
    const size_t key = body->find("\"count\"");
    if (key == std::string::npos) {
        return std::nullopt;
    }
    size_t at = body->find_first_of("-0123456789", key + 7);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoll(body->c_str() + at, nullptr, 10);
}

}  // namespace kestrelvaunty
