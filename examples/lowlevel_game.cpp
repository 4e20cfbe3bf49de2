// The README's number-guessing game written on the server core's functions
// alone, the low-level layer under kestrelvaunty/game (readme_game.cpp is the
// same game on the game layer). The server draws a number from 1 to 100; the first player to find
// it wins the round, everyone is told, and a new round starts.
//
//   POST name {"name": "alice"}  ->  {"name": "alice"}
//   POST guess {"number": 42}    ->  {"answer": "plus"}, "moins" or "gagné"
//   GET score                    ->  {"round": 1, "players": 2}
//   notifications: POST joined {"id": 3}, POST left {"id": 3},
//                  POST won {"id": 3, "name": "alice", "number": 42}
//
//   lowlevel_game [PORT [DISCOVERY_PORT]]     (18642 and 18624; 0: any free port)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <pthread.h>

#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;

namespace {

// Handlers of different players run at the same time, each on its player's
// thread: everything below is shared, so one lock guards it.
std::mutex game_lock;
std::map<int, std::string> names;  // client id -> name, for every client connected
std::mt19937 draw{std::random_device{}()};
int secret = 0;
int round_number = 1;

int new_secret()
{
    return std::uniform_int_distribution<int>(1, 100)(draw);
}

// Notifies every client of an event about one client.
void tell_everyone(const char* resource, int id)
{
    kv::JsonEncoder event;
    kv::ini_encoder(&event);
    kv::add_integer(&event, "id", id);
    kv::notify_all("POST", resource, &event);
    kv::clean_json_encoder(&event);
}

// Every handler answers exactly once: the client reads one line per request.
int answer(int id, const char* key, const char* value)
{
    kv::JsonEncoder reply;
    kv::ini_encoder(&reply);
    kv::add_string(&reply, key, value);
    kv::send_client(id, &reply);
    kv::clean_json_encoder(&reply);
    return 1;  // answered: anything but -1
}

// POST name {"name": "alice"}
int set_name(int id, kv::JsonParser* params)
{
    // The whole member "name", and only when it is a string (else null).
    char* name = kv::get_string_exact(params, "name");
    // The name goes to every player, so it must be plain text: valid UTF-8
    // without control characters, quotes or backslashes.
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 32 || kv::is_plain_text(name) == 0) {
        std::free(name);
        return -1;  // nothing sent: the library answers with its error reply
    }
    {
        std::lock_guard<std::mutex> guard(game_lock);
        names[id] = name;
    }
    answer(id, "name", name);
    std::free(name);
    return 1;
}

// POST guess {"number": 42}
int guess(int id, kv::JsonParser* params)
{
    // get_integer_exact gives -1 for a missing member too: check the type.
    if (kv::get_type_exact(params, "number") != kv::JSON_NUMBER) {
        return -1;
    }
    const int number = kv::get_integer_exact(params, "number");
    std::lock_guard<std::mutex> guard(game_lock);
    if (number != secret) {
        return answer(id, "answer", number < secret ? "plus" : "moins");
    }
    kv::JsonEncoder won;
    kv::ini_encoder(&won);
    kv::add_integer(&won, "id", id);
    kv::add_string(&won, "name", names[id].c_str());
    kv::add_integer(&won, "number", number);
    kv::notify_all("POST", "won", &won);
    kv::clean_json_encoder(&won);
    secret = new_secret();
    round_number++;
    return answer(id, "answer", "gagné");
}

// GET score (a GET has no parameters: params is null)
int score(int id, kv::JsonParser*)
{
    kv::JsonEncoder reply;
    kv::ini_encoder(&reply);
    {
        std::lock_guard<std::mutex> guard(game_lock);
        kv::add_integer(&reply, "round", round_number);
        kv::add_integer(&reply, "players", static_cast<int>(names.size()));
    }
    kv::send_client(id, &reply);
    kv::clean_json_encoder(&reply);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 18642;
    const int discovery_port = argc > 2 ? std::atoi(argv[2]) : 18624;

    // Ctrl-C and SIGTERM are blocked before the library starts its threads,
    // which inherit the mask, and waited for at the end of main.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The library's reports (in French) go to err-<seconds>.log, not to the
    // terminal.
    kv::error_init();

    kv::ini_server();
    kv::add_handler("POST", "name", set_name);
    kv::add_handler("POST", "guess", guess);
    kv::add_handler("GET", "score", score);
    // On the client's own thread: join before its first request, leave once
    // after its last, whatever ended it.
    kv::set_join_handler([](int id) {
        {
            std::lock_guard<std::mutex> guard(game_lock);
            names[id] = "joueur " + std::to_string(id);
        }
        tell_everyone("joined", id);
    });
    kv::set_leave_handler([](int id) {
        {
            std::lock_guard<std::mutex> guard(game_lock);
            names.erase(id);
        }
        tell_everyone("left", id);
    });
    secret = new_secret();

    // A player who closes the game leaves at once, told in one line.
    kv::set_departure_reports(kv::DEPARTURES_ONE_LINE);
    if (kv::launch_udp_server(discovery_port) == 0 || kv::launch_tcp_server(port) == 0) {
        std::printf("Impossible d'ouvrir les ports (voir le journal d'erreurs)\n");
        kv::shutdown_server();
        kv::end();
        return 1;
    }
    // With port 0 the system chose: the bound ports tell which.
    std::printf("Partie ouverte : port %d (notifications sur %d), découverte sur %d\n", kv::bound_tcp_port(),
                kv::bound_tcp_port() + 1, kv::bound_udp_port());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop, &signal_number);
    // Stops every thread of the library; players still there leave first.
    kv::shutdown_server();
    kv::end();  // the log's closing line, and descriptor 2 back to the terminal
    std::printf("Partie terminée\n");
    return 0;
}
