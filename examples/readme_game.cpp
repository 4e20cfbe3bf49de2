// A number-guessing game for any number of players, the README's complete
// example. The server draws a number from 1 to 100; the first player to find
// it wins the round, everyone is told, and a new round starts.
//
//   POST name {"name": "alice"}  ->  {"name": "alice"}
//   POST guess {"number": 42}    ->  {"answer": "plus"}, "moins" or "gagné"
//   GET score                    ->  {"round": 1, "players": 2}
//   notifications: POST joined {"id": 3}, POST left {"id": 3},
//                  POST won {"id": 3, "name": "alice", "number": 42}
//
//   readme_game [PORT [DISCOVERY_PORT]]     (18642 and 18624; 0: any free port)

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "kestrelvaunty/game/game.hpp"

namespace kv = kestrelvaunty;

struct Guesser {  // each player's own, made at its join
    std::string name;
};

int main(int argc, char** argv)
{
    kv::Game game;
    game.player_data<Guesser>();
    std::mutex lock;  // handlers of different players run at the same time
    std::mt19937 draw{std::random_device{}()};
    const auto new_secret = [&] { return std::uniform_int_distribution<int>(1, 100)(draw); };
    int secret = new_secret();
    int round = 1;

    game.on_join([&](kv::Player& p) {
        p.data<Guesser>().name = "joueur " + std::to_string(p.id());
        game.broadcast("joined", {{"id", p.id()}});
    });
    game.on_leave([&](kv::Player& p) { game.broadcast("left", {{"id", p.id()}}); });
    game.on_post("name", [](kv::Player& p, const kv::Object& params) -> kv::Reply {
        const auto name = params.text("name");
        if (!name || name->empty() || name->size() > 32 || !kv::is_plain_text(name->c_str())) {
            return kv::refuse();  // the library's error reply
        }
        p.data<Guesser>().name = *name;
        return {{"name", *name}};
    });
    game.on_post("guess", [&](kv::Player& p, const kv::Object& params) -> kv::Reply {
        const auto number = params.integer("number");
        if (!number) {
            return kv::refuse();
        }
        std::lock_guard guard(lock);
        if (*number != secret) {
            return {{"answer", *number < secret ? "plus" : "moins"}};
        }
        game.broadcast("won", {{"id", p.id()}, {"name", p.data<Guesser>().name}, {"number", *number}});
        secret = new_secret();
        round++;
        return {{"answer", "gagné"}};
    });
    game.on_get("score", [&](kv::Player&, const kv::Object&) -> kv::Reply {
        std::lock_guard guard(lock);
        return {{"round", round}, {"players", game.players().size()}};
    });
    game.on_start([&] {  // with port 0 the system chose: these tell which
        std::printf("Partie ouverte : port %d (notifications sur %d), découverte sur %d\n", game.port(),
                    game.port() + 1, game.discovery_port());
        std::fflush(stdout);
    });
    // Serves until Ctrl-C or SIGTERM; a port that cannot be opened is told.
    // A player who closes the game leaves at once, told in one line.
    const kv::RunResult result = game.run({.port = argc > 1 ? std::atoi(argv[1]) : 18642,
                                           .discovery_port = argc > 2 ? std::atoi(argv[2]) : 18624,
                                           .departures = kv::Departures::one_line});
    if (!result) {
        std::fprintf(stderr, "%s\n", result.message.c_str());
        return result.status;
    }
    std::printf("Partie terminée\n");
    return 0;
}
