// The sample game as real processes: grid_game with three grid_bot robots
// playing at once, the README's quick start command by command, the game's
// rules through the client library, and the game's command line.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/net.hpp"
#include "support/remote_process.hpp"
#include "support/text.hpp"

namespace remote = kestrelvaunty::remote;
using namespace std::chrono_literals;

namespace {

using kvtest::lines_of;

const std::string source_dir = KV_SOURCE_DIR;
// The checks below read the programs' French texts.
[[maybe_unused]] const bool french = kvtest::french_locale_for_children();

using kvtest::read_file;

// Rows of a map file, as the game reads them.
std::vector<std::string> map_rows(const std::string& path)
{
    std::vector<std::string> rows = lines_of(read_file(path));
    // Trailing empty lines are not rows of the map: without this, blank lines at the end of the
    // file would add to the row count.
    while (!rows.empty() && rows.back().empty()) {
        rows.pop_back();
    }
    return rows;
}

// True only for a '.' inside the map. Rows may differ in length, so x is checked against the
// length of its own row, not that of the first one.
bool walkable(const std::vector<std::string>& rows, long long x, long long y)
{
    // The order of the tests matters: a negative y must be refused before the cast to size_t,
    // which would turn -1 into a huge index, and y must be in range before rows[y] is read for its
    // length.
    return y >= 0 && y < static_cast<long long>(rows.size()) && x >= 0 &&
           x < static_cast<long long>(rows[static_cast<size_t>(y)].size()) &&
           rows[static_cast<size_t>(y)][static_cast<size_t>(x)] == '.';
}

// A running grid_game on free ports, stopped with SIGTERM at the end.
struct Game {
    // Null when the game could not be started. Tests check it with ASSERT_NE right after start,
    // before they use the ports.
    std::unique_ptr<kvtest::Process> process;
    int port = 0;
    // The UDP port that answers discover, separate from the TCP port that clients connect to.
    int discovery_port = 0;

    remote::Endpoint endpoint() const { return {"127.0.0.1", port}; }

    // Starts argv with {P} and {U} replaced by free ports, retrying with new
    // ones when the game reports a port already taken (exit status 3).
    static Game start(const std::vector<std::string>& argv)
    {
        Game game;
        for (int attempt = 0; attempt < 10; attempt++) {
            game.port = kvtest::free_tcp_port_pair();
            game.discovery_port = kvtest::free_udp_port();
            std::vector<std::string> args;
            for (std::string a : argv) {
                for (const auto& [key, value] :
                     {std::pair<std::string, int>{"{P}", game.port}, {"{U}", game.discovery_port}}) {
                    for (size_t at = a.find(key); at != std::string::npos; at = a.find(key)) {
                        a.replace(at, key.size(), std::to_string(value));
                    }
                }
                args.push_back(a);
            }
            game.process = kvtest::Process::start(args, source_dir);
            if (game.process == nullptr) {
                break;
            }
            if (game.process->wait_for_output("partie ouverte", 5s)) {
                return game;
            }
            const std::optional<int> status = game.process->wait_exit(2s);
            if (status != 3) {
                ADD_FAILURE() << "grid_game did not start, status " << status.value_or(-1) << ": "
                              << game.process->err();
                break;
            }
        }
        ADD_FAILURE() << "no free ports for grid_game";
        game.process.reset();
        return game;
    }

    // A relative map path is resolved from the repository's root. The absolute path of a temporary
    // file works as well.
    static Game start_on_map(const std::string& map)
    {
        return start({KV_GAME_PATH, "--port", "{P}", "--discovery-port", "{U}", "--map", map});
    }

    // SIGTERM ends the game cleanly: exit status 0 once its threads are done.
    void stop()
    {
        // In a helper, ASSERT only returns from the helper: the calling test goes on, with the
        // failure recorded.
        ASSERT_NE(process, nullptr);
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait_exit(10s), 0) << process->err();
        // Looked for after the exit, when the game has had its chance to print its last line. Exit
        // status 0 alone would not show that it got there.
        EXPECT_NE(process->out().find("grid_game : partie terminée\n"), std::string::npos) << process->out();
    }
};

// One game event, from a notification.
struct Event {
    std::string resource;  // joined, moved, left
    long long id = -1;
    // Number the game gives to each join, move and departure, starting at 1. Requests it refuses
    // do not use one up.
    long long seq = -1;
    // Stays at -1 for "left", which carries no position.
    long long x = -1;
    long long y = -1;
    std::string text;  // "<resource> <json>", to compare what each client got

    // Compares the exact text, so two events with the same values but other spacing or member
    // order are different. This is what lets the tests check that every client gets the same
    // bytes.
    friend bool operator==(const Event& a, const Event& b) { return a.text == b.text; }
};

std::optional<Event> event_of(const std::string& resource, const std::string& json)
{
    const auto object = remote::JsonObject::parse(json);
    if (!object || !object->integer("id") || !object->integer("seq")) {
        return std::nullopt;
    }
    Event e{resource,
            *object->integer("id"),
            *object->integer("seq"),
            object->integer("x").value_or(-1),
            object->integer("y").value_or(-1),
            resource + " " + json};
    return e;
}

// What one robot wrote.
struct BotLog {
    long long id = -1;
    // The seq of the robot's own join, used to find where its view of the game begins. It stays at
    // -1 if the robot never joined or its answer was unreadable.
    long long join_seq = -1;
    std::vector<std::string> moves;  // the answers, one per move
    std::vector<Event> received;
    // Lines starting with "erreur" and notifications that could not be parsed. Empty after a good
    // run.
    std::vector<std::string> failures;
    std::string summary;
};

// Sorts each line by its first word. rfind(prefix, 0) only looks at position 0, so it is a "starts
// with" test. Lines with no known prefix, such as "pret" and "fini", are skipped.
BotLog parse_bot(const std::string& out)
{
    BotLog log;
    for (const std::string& line : lines_of(out)) {
        if (line.rfind("rejoint ", 0) == 0) {
            const auto object = remote::JsonObject::parse(line.substr(8));
            log.id = object ? object->integer("id").value_or(-1) : -1;
            log.join_seq = object ? object->integer("seq").value_or(-1) : -1;
        } else if (line.rfind("coup ", 0) == 0) {
            // Drops what comes before the first brace, so the stored answer is the bare JSON and
            // can be compared with the text of a notification.
            log.moves.push_back(line.substr(line.find('{')));
        } else if (line.rfind("notification POST ", 0) == 0) {
            // 18 is the length of the prefix "notification POST ", as 8 is that of "rejoint "
            // above.
            const std::string rest = line.substr(18);
            // Only the first space separates: in "moved {"id": 1, "x": 2}" the resource is
            // "moved", and the spaces inside the JSON stay with it.
            const size_t space = rest.find(' ');
            if (auto e = event_of(rest.substr(0, space), rest.substr(space + 1))) {
                log.received.push_back(*e);
            } else {
                log.failures.push_back("unreadable: " + line);
            }
        } else if (line.rfind("bilan", 0) == 0) {
            log.summary = line;
        } else if (line.rfind("erreur", 0) == 0) {
            log.failures.push_back(line);
        }
    }
    return log;
}

// Reads notifications until `done` holds or the time-out.
template <typename Done>
void collect(remote::Connection& c, std::vector<Event>& events, Done done, std::chrono::milliseconds timeout = 5000ms)
{
    // The time-out is not a failure in itself: collect simply returns with what it has. Callers
    // that need `done` to hold must check it afterwards, as the tests do with the number of "left"
    // events or the full list.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `done` is asked before each read, so nothing is taken from the connection once the condition
    // holds. The callers' lambdas look at the same vector that is filled here.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // Short waits bring the loop back to its deadline even when the game stays silent.
        const auto n = c.next_notification(50ms);
        if (!n) {
            // A silent 50 ms is normal. Another error, such as a lost connection, would only
            // repeat until the deadline, so it ends the reading at once.
            ASSERT_EQ(n.error().kind, remote::ErrorKind::timeout) << n.error().message;
            continue;
        }
        const auto e = event_of(n->resource, n->json);
        ASSERT_TRUE(e) << n->json;
        events.push_back(*e);
    }
}

size_t count_of(const std::vector<Event>& events, const std::string& resource)
{
    size_t n = 0;
    for (const Event& e : events) {
        n += e.resource == resource ? 1 : 0;
    }
    return n;
}

}  // namespace

// --- Three robots ---------------------------------------------------------------

TEST(GameEndToEnd, ThreeRobotsPlayTogetherAndEveryoneSeesTheSameGame)
{
    const std::string map_path = source_dir + "/map/arena.txt";
    const std::vector<std::string> rows = map_rows(map_path);
    Game game = Game::start_on_map("map/arena.txt");
    ASSERT_NE(game.process, nullptr);

    const auto found = remote::discover("127.0.0.1", game.discovery_port, 500ms);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, (std::vector<remote::Endpoint>{{"127.0.0.1", game.discovery_port}}));

    // The observer connects first, so that notify_all, which walks clients
    // in registration order, always reaches it: its list is the game's order.
    auto opened = remote::Connection::open(game.endpoint());
    ASSERT_TRUE(opened) << opened.error().message;
    remote::Connection observer = std::move(opened).value();
    ASSERT_TRUE(observer.get("state"));

    // Robots open their connections one after the other: the server pairs
    // connections by order, so simultaneous opens could be crossed.
    constexpr int robots = 3;
    constexpr int moves = 25;
    std::vector<std::unique_ptr<kvtest::Process>> bots;
    for (int i = 0; i < robots; i++) {
        bots.push_back(kvtest::Process::start({KV_BOT_PATH, "127.0.0.1:" + std::to_string(game.port), "--name",
                                               "bot" + std::to_string(i), "--moves", std::to_string(moves), "--seed",
                                               std::to_string(i + 1), "--delay", "2", "--sync", "--verbose"},
                                              source_dir, true));
        ASSERT_NE(bots.back(), nullptr);
        ASSERT_TRUE(bots.back()->wait_for_output("pret\n")) << bots.back()->out() << bots.back()->err();
    }
    for (auto& bot : bots) {
        EXPECT_TRUE(bot->write_stdin("go\n"));
    }
    for (auto& bot : bots) {
        EXPECT_TRUE(bot->wait_for_output("fini\n", 20s)) << bot->out() << bot->err();
    }
    // Every move has been answered, and the game notifies before it answers:
    // every notification is on its way. The robots may now leave.
    std::vector<BotLog> logs;
    for (auto& bot : bots) {
        bot->close_stdin();
    }
    for (auto& bot : bots) {
        EXPECT_EQ(bot->wait_exit(20s), 0) << bot->out() << bot->err();
        logs.push_back(parse_bot(bot->out()));
    }

    std::vector<Event> events;
    collect(observer, events, [&] { return count_of(events, "left") == robots; });
    ASSERT_EQ(count_of(events, "left"), static_cast<size_t>(robots));

    // The game's order: seq 1, 2, 3... with every move a step onto a free
    // cell of the map that nobody holds.
    std::map<long long, std::pair<long long, long long>> where;
    for (size_t i = 0; i < events.size(); i++) {
        const Event& e = events[i];
        EXPECT_EQ(e.seq, static_cast<long long>(i + 1)) << e.text;
        if (e.resource == "left") {
            EXPECT_EQ(where.erase(e.id), 1u) << e.text;
            continue;
        }
        EXPECT_TRUE(walkable(rows, e.x, e.y)) << "on a wall or off the map: " << e.text;
        for (const auto& [other, cell] : where) {
            EXPECT_FALSE(other != e.id && cell == std::make_pair(e.x, e.y)) << "two players on one cell: " << e.text;
        }
        if (e.resource == "moved") {
            ASSERT_TRUE(where.count(e.id)) << "a move before joining: " << e.text;
            const auto [x, y] = where[e.id];
            EXPECT_EQ(std::abs(e.x - x) + std::abs(e.y - y), 1) << "not a single step: " << e.text;
        } else {
            EXPECT_EQ(e.resource, "joined");
            EXPECT_FALSE(where.count(e.id)) << e.text;
        }
        where[e.id] = {e.x, e.y};
    }

    // Joins and moves, all made while the three robots were in the game.
    std::vector<Event> played;
    for (const Event& e : events) {
        if (e.resource != "left") {
            played.push_back(e);
        }
    }
    for (int i = 0; i < robots; i++) {
        const BotLog& log = logs[static_cast<size_t>(i)];
        SCOPED_TRACE("bot" + std::to_string(i));
        EXPECT_TRUE(log.failures.empty()) << ::testing::PrintToString(log.failures);
        EXPECT_EQ(log.summary.rfind("bilan : " + std::to_string(moves) + " coups", 0), 0u) << log.summary;
        // Each move answered: a step the game applied, or a refusal for a
        // wall (422) or a player (423).
        ASSERT_EQ(log.moves.size(), static_cast<size_t>(moves));
        for (const std::string& answer : log.moves) {
            const auto object = remote::JsonObject::parse(answer);
            ASSERT_TRUE(object) << answer;
            if (const auto status = object->string("statut")) {
                EXPECT_TRUE(*status == "422" || *status == "423") << answer;
                continue;
            }
            const auto seq = object->integer("seq");
            ASSERT_TRUE(seq && *seq >= 1 && *seq <= static_cast<long long>(events.size())) << answer;
            EXPECT_EQ(events[static_cast<size_t>(*seq - 1)].text, "moved " + answer);
        }
        // What the robot was told, from its own arrival on, is the game
        // itself: every other robot's move, in the game's order.
        std::vector<Event> received;
        for (const Event& e : log.received) {
            if (e.resource != "left") {
                received.push_back(e);
            }
        }
        ASSERT_GE(log.join_seq, 1);
        const std::vector<Event> expected(played.begin() + (log.join_seq - 1), played.end());
        EXPECT_EQ(received, expected);
        size_t others = 0;
        for (const Event& e : expected) {
            others += e.resource == "moved" && e.id != log.id ? 1 : 0;
        }
        EXPECT_GT(others, 0u);
    }

    // Everyone has gone, and the game still answers.
    const auto state = observer.get("state");
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(*state, "{\"seq\": " + std::to_string(events.size()) + ", \"players\": []}");
    auto newcomer = remote::Connection::open(game.endpoint());
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(newcomer->post("join", "{\"name\": \"late\"}"));
    const auto again = remote::discover("127.0.0.1", game.discovery_port, 500ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    game.stop();
}

// --- The README's quick start ---------------------------------------------------

namespace {

struct Block {
    std::string language;
    std::vector<std::string> lines;
};

// The fenced blocks of the README section with that title.
std::vector<Block> readme_blocks(const std::string& title)
{
    const std::string readme = read_file(source_dir + "/README.md");
    // The newlines on both sides make the title match a whole line, not a longer heading that
    // contains it.
    const size_t start = readme.find("\n" + title + "\n");
    if (start == std::string::npos) {
        return {};
    }
    // The search starts one past `start`, since the title itself begins with "\n## " and would
    // otherwise be found as its own end.
    const size_t end = readme.find("\n## ", start + 1);
    std::vector<Block> blocks;
    // Points into blocks. A push_back may move the elements, but it only happens while this is
    // null, so the pointer in use stays valid.
    Block* open = nullptr;
    // Without a following section, end is npos, and passing it as the length takes everything up
    // to the end of the file.
    for (const std::string& line : lines_of(readme.substr(start, end == std::string::npos ? end : end - start))) {
        if (line.rfind("```", 0) == 0) {
            if (open == nullptr) {
                blocks.push_back(Block{line.substr(3), {}});
                open = &blocks.back();
            } else {
                open = nullptr;
            }
        } else if (open != nullptr) {
            open->lines.push_back(line);
        }
    }
    return blocks;
}

// Words of a command line; single quotes keep their contents whole.
std::vector<std::string> split_command(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    // Tells whether a word has begun, which an empty `word` cannot: '' gives an empty argument,
    // while several spaces in a row give none.
    bool any = false;
    for (const char c : line) {
        // The quotes are dropped and only switch the meaning of spaces: move '{"dx": 1, "dy": 0}'
        // gives the two words move and {"dx": 1, "dy": 0}. Double quotes are ordinary characters.
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) {
                words.push_back(word);
            }
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

TEST(GameReadme, QuickStartRunsAsShown)
{
    // The commands of the section, in order, with the ports it shows.
    const std::vector<std::string> commands = {
        "./build/grid_game --port 18642 --discovery-port 18624 --map map/arena.txt",
        "./build/kestrelvaunty-cli discover --address 127.0.0.1 --port 18624",
        "./build/kestrelvaunty-cli listen 127.0.0.1:18642",
        "./build/kestrelvaunty-cli shell 127.0.0.1:18642",
        "./build/kestrelvaunty-cli get 127.0.0.1:18642 map",
        "./build/kestrelvaunty-cli post 127.0.0.1:18642 move '{\"dx\": 1, \"dy\": 0}'",
        "./build/grid_bot 127.0.0.1:18642 --name robot --moves 10",
    };
    const std::vector<std::string> alice = {"POST join {\"name\": \"alice\"}", "POST move {\"dx\": 0, \"dy\": 1}"};
    const std::vector<std::string> bob = {"POST join {\"name\": \"bob\"}", "POST move {\"dx\": -1, \"dy\": 0}",
                                          "POST move {\"dx\": 0, \"dy\": -1}", "GET state"};

    const std::vector<Block> blocks = readme_blocks("## Quick start: a sample game");
    ASSERT_FALSE(blocks.empty());
    std::vector<std::string> shown_commands;
    std::vector<std::string> shown_text;
    for (const Block& b : blocks) {
        (b.language == "sh" ? shown_commands : shown_text)
            .insert((b.language == "sh" ? shown_commands : shown_text).end(), b.lines.begin(), b.lines.end());
    }
    ASSERT_EQ(shown_commands, commands);

    // The shown ports become free ones; the rest of each line is run as is,
    // from the repository's root like the README's reader.
    Game game;
    const auto run = [&](const std::string& line, bool with_stdin = false) {
        std::string filled = line;
        const std::pair<std::string, int> ports[] = {{"18642", game.port}, {"18624", game.discovery_port}};
        for (const auto& [shown, real] : ports) {
            for (size_t at = filled.find(shown); at != std::string::npos; at = filled.find(shown)) {
                filled.replace(at, shown.size(), std::to_string(real));
            }
        }
        std::vector<std::string> argv = split_command(filled);
        argv[0] = std::string(KV_BINARY_DIR) + argv[0].substr(std::string("./build").size());
        return kvtest::Process::start(argv, source_dir, with_stdin);
    };
    {
        std::vector<std::string> argv = split_command(commands[0]);
        argv[0] = KV_GAME_PATH;
        for (std::string& a : argv) {
            a = a == "18642" ? "{P}" : a == "18624" ? "{U}" : a;
        }
        game = Game::start(argv);
        ASSERT_NE(game.process, nullptr);
    }
    const auto answers = [](kvtest::Process& p, size_t count) {
        return kvtest::eventually(
            [&] {
                size_t n = 0;
                for (const std::string& line : lines_of(p.out())) {
                    n += !line.empty() && line.front() == '{' ? 1 : 0;
                }
                return n >= count;
            },
            5000ms);
    };
    const auto type = [&](kvtest::Process& p, const std::string& line, size_t answers_then) {
        EXPECT_TRUE(p.write_stdin(line + "\n"));
        EXPECT_TRUE(answers(p, answers_then)) << line << " -> " << p.out() << p.err();
    };

    std::vector<std::unique_ptr<kvtest::Process>> ran;
    auto discover = run(commands[1]);
    EXPECT_EQ(discover->wait_exit(), 0) << discover->err();
    auto listen = run(commands[2]);
    ASSERT_TRUE(kvtest::eventually([&] { return listen->err().find("à l'écoute") != std::string::npos; }, 5000ms));
    auto alice_shell = run(commands[3], true);
    type(*alice_shell, alice[0], 1);
    auto bob_shell = run(commands[3], true);
    type(*bob_shell, bob[0], 1);
    type(*alice_shell, alice[1], 2);
    for (size_t i = 1; i < bob.size(); i++) {
        type(*bob_shell, bob[i], i + 1);
    }
    alice_shell->close_stdin();
    EXPECT_EQ(alice_shell->wait_exit(), 0);
    ASSERT_TRUE(kvtest::eventually([&] { return listen->out().find("POST left") != std::string::npos; }, 5000ms));
    bob_shell->close_stdin();
    EXPECT_EQ(bob_shell->wait_exit(), 0);
    ASSERT_TRUE(kvtest::eventually([&] { return lines_of(listen->out()).size() == 6; }, 5000ms)) << listen->out();
    listen->signal(SIGINT);
    EXPECT_EQ(listen->wait_exit(), 0);
    auto map = run(commands[4]);
    EXPECT_EQ(map->wait_exit(), 0) << map->err();
    auto refused = run(commands[5]);
    EXPECT_EQ(refused->wait_exit(), 5) << refused->err();
    auto robot = run(commands[6]);
    EXPECT_EQ(robot->wait_exit(), 0) << robot->out() << robot->err();
    // The summary alone, without --verbose.
    EXPECT_EQ(robot->out().rfind("bilan : 10 coups, ", 0), 0u) << robot->out();
    EXPECT_EQ(lines_of(robot->out()).size(), 1u) << robot->out();
    game.stop();

    // Every line the section shows is one that was typed or printed.
    std::set<std::string> seen(alice.begin(), alice.end());
    seen.insert(bob.begin(), bob.end());
    for (kvtest::Process* p :
         {discover.get(), listen.get(), alice_shell.get(), bob_shell.get(), map.get(), refused.get()}) {
        for (const std::string& line : lines_of(p->out())) {
            seen.insert(line);
        }
    }
    for (std::string line : shown_text) {
        for (size_t at = line.find("18624"); at != std::string::npos; at = line.find("18624")) {
            line.replace(at, 5, std::to_string(game.discovery_port));
        }
        EXPECT_TRUE(seen.count(line)) << "shown but not seen: " << line;
    }
    // The listen terminal shows the whole game, in this order.
    const auto listen_block = std::find_if(blocks.begin(), blocks.end(), [](const Block& b) {
        return !b.lines.empty() && b.lines.front().rfind("POST joined", 0) == 0;
    });
    ASSERT_NE(listen_block, blocks.end());
    EXPECT_EQ(lines_of(listen->out()), listen_block->lines);
}

// --- Rules ----------------------------------------------------------------------

namespace {

// Four free cells: (1, 1) and (2, 1) side by side, (1, 2) below the first,
// and (3, 2) walled in.
const std::string small_map = "#####\n#..##\n#.#.#\n#####\n";

// One request and the exact text expected back, be it a result or an error object.
struct Step {
    const char* who;  // which client: a b c d e
    const char* resource;
    const char* json;  // null for GET
    std::string answer;
};

}  // namespace

TEST(GameRules, RequestsAnswersAndErrorObjects)
{
    kvtest::TempDir dir;
    const std::string map_path = dir.write("small.txt", small_map).string();
    Game game = Game::start_on_map(map_path);
    ASSERT_NE(game.process, nullptr);

    auto watching = remote::Connection::open(game.endpoint());
    ASSERT_TRUE(watching);
    remote::Connection observer = std::move(watching).value();
    ASSERT_TRUE(observer.get("state"));
    std::map<std::string, remote::Connection> clients;
    for (const char* who : {"a", "b", "c", "d", "e"}) {
        auto opened = remote::Connection::open(game.endpoint());
        ASSERT_TRUE(opened) << opened.error().message;
        clients.emplace(who, std::move(opened).value());
        ASSERT_TRUE(clients.at(who).get("map"));  // registered before the next one opens
    }
    const std::string bad_name =
        "{\"statut\": \"400\", \"message\": \"Nom invalide : de 1 à 32 lettres, chiffres, '-', '_' ou '.'\"}";
    const std::string bad_step =
        "{\"statut\": \"400\", \"message\": \"Déplacement invalide : dx et dy valent -1, 0 ou 1, un seul non nul\"}";
    const std::string wall = "{\"statut\": \"422\", \"message\": \"Case interdite : mur ou hors de la carte\"}";
    const std::string taken = "{\"statut\": \"423\", \"message\": \"Case occupée par un autre joueur\"}";
    const Step steps[] = {
        {"a", "map", nullptr, "{\"width\": 5, \"height\": 4, \"rows\": [\"#####\", \"#..##\", \"#.#.#\", \"#####\"]}"},
        {"a", "move", "{\"dx\": 1, \"dy\": 0}", "{\"statut\": \"403\", \"message\": \"Rejoignez la partie d'abord\"}"},
        {"a", "join", "{}", bad_name},
        {"a", "join", "{\"name\": \"\"}", bad_name},
        {"a", "join", "{\"name\": 5}", bad_name},
        {"a", "join", "{\"name\": \"a b\"}", bad_name},
        {"a", "join", "{\"name\": \"abcdefghijabcdefghijabcdefghijabc\"}", bad_name},
        {"a", "join", "{\"name\": \"anaïs\"}", "{\"id\": 1, \"name\": \"anaïs\", \"x\": 1, \"y\": 1, \"seq\": 1}"},
        {"a", "join", "{\"name\": \"again\"}", "{\"statut\": \"409\", \"message\": \"Déjà dans la partie\"}"},
        {"a", "move", "{\"dx\": 1, \"dy\": 1}", bad_step},
        {"a", "move", "{\"dx\": 2, \"dy\": 0}", bad_step},
        {"a", "move", "{\"dx\": 0, \"dy\": 0}", bad_step},
        {"a", "move", "{\"dx\": 0.5, \"dy\": 0}", bad_step},
        {"a", "move", "{\"dx\": 1}", bad_step},
        {"a", "move", "{\"dx\": \"1\", \"dy\": 0}", bad_step},
        {"a", "move", "{\"dx\": -1, \"dy\": 0}", wall},
        {"a", "move", "{\"dx\": 0, \"dy\": -1}", wall},
        {"b", "join", "{\"name\": \"b\"}", "{\"id\": 2, \"name\": \"b\", \"x\": 2, \"y\": 1, \"seq\": 2}"},
        {"a", "move", "{\"dx\": 1, \"dy\": 0}", taken},
        {"c", "join", "{\"name\": \"c\"}", "{\"id\": 3, \"name\": \"c\", \"x\": 1, \"y\": 2, \"seq\": 3}"},
        {"d", "join", "{\"name\": \"d\"}", "{\"id\": 4, \"name\": \"d\", \"x\": 3, \"y\": 2, \"seq\": 4}"},
        {"e", "join", "{\"name\": \"e\"}", "{\"statut\": \"503\", \"message\": \"Partie complète\"}"},
        {"a", "move", "{\"dx\": 0, \"dy\": 1}", taken},
        {"d", "move", "{\"dx\": 1, \"dy\": 0}", wall},
        {"e", "state", nullptr,
         "{\"seq\": 4, \"players\": [{\"id\": 1, \"name\": \"anaïs\", \"x\": 1, \"y\": 1}, {\"id\": 2, \"name\": "
         "\"b\", "
         "\"x\": 2, \"y\": 1}, {\"id\": 3, \"name\": \"c\", \"x\": 1, \"y\": 2}, {\"id\": 4, \"name\": \"d\", \"x\": "
         "3, "
         "\"y\": 2}]}"},
    };
    for (const Step& s : steps) {
        remote::Connection& c = clients.at(s.who);
        const auto answer = s.json != nullptr ? c.post(s.resource, s.json) : c.get(s.resource);
        const std::string text = answer ? *answer : answer.error().reply;
        EXPECT_EQ(text, s.answer) << s.who << " " << s.resource << " " << (s.json != nullptr ? s.json : "");
        EXPECT_EQ(answer.ok(), s.answer.rfind("{\"statut\"", 0) != 0) << answer.error().message;
    }

    // c leaves: its cell frees up, and a can now move there.
    clients.at("c").close();
    std::vector<Event> events;
    collect(observer, events, [&] { return count_of(events, "left") == 1; });
    ASSERT_EQ(count_of(events, "left"), 1u);
    EXPECT_EQ(events.back().text, "left {\"id\": 3, \"seq\": 5}");
    EXPECT_EQ(*clients.at("a").post("move", "{\"dx\": 0, \"dy\": 1}"), "{\"id\": 1, \"x\": 1, \"y\": 2, \"seq\": 6}");
    EXPECT_EQ(*clients.at("e").post("join", "{\"name\": \"e\"}"),
              "{\"id\": 5, \"name\": \"e\", \"x\": 1, \"y\": 1, \"seq\": 7}");

    // The observer, who never joined, saw every event in order.
    collect(observer, events, [&] { return events.size() == 7; });
    std::vector<std::string> texts;
    for (const Event& e : events) {
        texts.push_back(e.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "joined {\"id\": 1, \"name\": \"anaïs\", \"x\": 1, \"y\": 1, \"seq\": 1}",
                         "joined {\"id\": 2, \"name\": \"b\", \"x\": 2, \"y\": 1, \"seq\": 2}",
                         "joined {\"id\": 3, \"name\": \"c\", \"x\": 1, \"y\": 2, \"seq\": 3}",
                         "joined {\"id\": 4, \"name\": \"d\", \"x\": 3, \"y\": 2, \"seq\": 4}",
                         "left {\"id\": 3, \"seq\": 5}",
                         "moved {\"id\": 1, \"x\": 1, \"y\": 2, \"seq\": 6}",
                         "joined {\"id\": 5, \"name\": \"e\", \"x\": 1, \"y\": 1, \"seq\": 7}",
                     }));
    game.stop();
}

TEST(GameRules, NamesAreReadByTheirWholeKeyAndMustBePlainText)
{
    kvtest::TempDir dir;
    Game game = Game::start_on_map(dir.write("small.txt", small_map).string());
    ASSERT_NE(game.process, nullptr);
    const std::string bad_name =
        "{\"statut\": \"400\", \"message\": \"Nom invalide : de 1 à 32 lettres, chiffres, '-', '_' ou '.'\"}";
    auto opened = remote::Connection::open(game.endpoint());
    ASSERT_TRUE(opened);
    remote::Connection c = std::move(opened).value();
    for (const char* body : {
             "{\"nameless_decoy\": \"mallory\"}",  // no member named exactly "name"
             "{\"name\": \"\xc3(\"}",              // a cut UTF-8 sequence
             "{\"name\": \"\xc0\xaf\"}",           // an overlong '/'
             "{\"name\": \"a\xc2\x85\"}",          // U+0085, a control character
             "{\"name\": \"\xed\xa0\x80\"}",       // a surrogate
         }) {
        const auto answer = c.post("join", body);
        EXPECT_EQ(answer ? *answer : answer.error().reply, bad_name) << body;
    }
    // The decoy before the real member is not taken for it.
    const auto joined = c.post("join", "{\"nameless_decoy\": \"mallory\", \"name\": \"alice\"}");
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(*joined, "{\"id\": 0, \"name\": \"alice\", \"x\": 1, \"y\": 1, \"seq\": 1}");
    game.stop();
}

// --- Command line -----------------------------------------------------------------

struct GameLineCase {
    // Becomes part of the test's name through the lambda at the end of the suite, so it may only
    // hold letters, digits and underscores.
    const char* label;
    std::vector<std::string> args;  // after the program; {MAP} a map file of the case
    std::string map;                // content of {MAP}
    int status;
    std::string message;  // searched in standard output (status 0) or error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GameLineCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const GameLineCase& c, std::ostream* os)
{
    *os << c.label;
}

class GameCommandLine : public ::testing::TestWithParam<GameLineCase> {};

TEST_P(GameCommandLine, RefusesWhatItCannotUse)
{
    const GameLineCase& c = GetParam();
    kvtest::TempDir dir;
    // Written for every case, even those that do not use {MAP}, where it is simply an empty file.
    const std::string map_path = dir.write("map.txt", c.map).string();
    std::vector<std::string> argv{KV_GAME_PATH};
    for (const std::string& a : c.args) {
        argv.push_back(a == "{MAP}" ? map_path : a);
    }
    auto p = kvtest::Process::start(argv, source_dir);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wait_exit(10s), c.status) << p->err();
    // The expected status chooses the stream: help goes to standard output, error messages to
    // standard error.
    EXPECT_NE((c.status == 0 ? p->out() : p->err()).find(c.message), std::string::npos) << p->out() << p->err();
}

INSTANTIATE_TEST_SUITE_P(
    Options, GameCommandLine,
    ::testing::Values(
        GameLineCase{"help", {"--help"}, "", 0, "Utilisation : grid_game [--port P]"},
        GameLineCase{"unknown_option", {"--bogus"}, "", 2, "option inconnue : --bogus"},
        GameLineCase{"missing_value", {"--port"}, "", 2, "valeur manquante après --port"},
        GameLineCase{"port_zero", {"--port", "0"}, "", 2, "port invalide pour --port : 0"},
        GameLineCase{"port_without_room_for_notifications", {"--port", "65535"}, "", 2, "port invalide"},
        GameLineCase{"missing_map", {"--map", "/nonexistent/map.txt"}, "", 1, "impossible de lire la carte"},
        GameLineCase{
            "map_with_other_cells", {"--map", "{MAP}"}, "###\n#x#\n###\n", 1, "autre chose que '#' et '.' (ligne 2)"},
        GameLineCase{"map_without_free_cell", {"--map", "{MAP}"}, "###\n###\n", 1, "aucune case libre"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GameStart, PortAlreadyTakenIsStatusThreeAndTheFirstGameGoesOn)
{
    Game first = Game::start_on_map("map/cross.txt");
    ASSERT_NE(first.process, nullptr);
    // Each case takes one port from the first game and finds the other free, so the TCP and the
    // UDP conflict are tested separately.
    for (const auto& args : {std::vector<std::string>{"--port", std::to_string(first.port), "--discovery-port",
                                                      std::to_string(kvtest::free_udp_port())},
                             std::vector<std::string>{"--port", std::to_string(kvtest::free_tcp_port_pair()),
                                                      "--discovery-port", std::to_string(first.discovery_port)}}) {
        std::vector<std::string> argv{KV_GAME_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // Started directly, because Game::start treats status 3 as a reason to try other ports and
        // would hide the result.
        auto second = kvtest::Process::start(argv, source_dir);
        EXPECT_EQ(second->wait_exit(10s), 3) << second->err();
        EXPECT_NE(second->err().find("impossible d'ouvrir"), std::string::npos) << second->err();
    }
    auto c = remote::Connection::open(first.endpoint());
    ASSERT_TRUE(c);
    // Id 0 and seq 1 show that the first game is untouched by the two failed starts and still
    // accepts players.
    EXPECT_EQ(*c->post("join", "{\"name\": \"x\"}"), "{\"id\": 0, \"name\": \"x\", \"x\": 3, \"y\": 1, \"seq\": 1}");
    first.stop();
}

// --- Language, files and installation ------------------------------------------------

namespace {

// Sets the locale variables for the programs started meanwhile (null:
// unset), and puts them back.
class Locale {
public:
    Locale(const char* all, const char* messages, const char* lang)
    {
        const std::pair<const char*, const char*> values[] = {
            {"LC_ALL", all}, {"LC_MESSAGES", messages}, {"LANG", lang}};
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name);
            saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
            value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
        }
    }
    ~Locale()
    {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    Locale(const Locale&) = delete;
    Locale& operator=(const Locale&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct LanguageCase {
    const char* label;
    const char* all;
    const char* messages;
    const char* lang;
    std::vector<std::string> args;
    int status;
    std::string message;  // searched in standard output (status 0) or error
};

void PrintTo(const LanguageCase& c, std::ostream* os)
{
    *os << c.label;
}

class GameLanguage : public ::testing::TestWithParam<LanguageCase> {};

}  // namespace

TEST_P(GameLanguage, EnglishByDefaultFrenchWhenTheLocaleSaysSo)
{
    const LanguageCase& c = GetParam();
    const Locale locale(c.all, c.messages, c.lang);
    std::vector<std::string> argv{KV_GAME_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = kvtest::Process::start(argv, source_dir);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wait_exit(10s), c.status) << p->err();
    EXPECT_NE((c.status == 0 ? p->out() : p->err()).find(c.message), std::string::npos) << p->out() << p->err();
}

INSTANTIATE_TEST_SUITE_P(
    Messages, GameLanguage,
    ::testing::Values(
        LanguageCase{"c_locale", "C.UTF-8", nullptr, nullptr, {"--help"}, 0, "Usage: grid_game [--port P]"},
        LanguageCase{"nothing_set",
                     nullptr,
                     nullptr,
                     nullptr,
                     {"--bogus"},
                     2,
                     "grid_game: unknown option: --bogus\nTry 'grid_game --help'.\n"},
        LanguageCase{
            "lang_french", nullptr, nullptr, "fr_FR.UTF-8", {"--help"}, 0, "Utilisation : grid_game [--port P]"},
        LanguageCase{"messages_over_lang",
                     nullptr,
                     "fr_CA.UTF-8",
                     "en_US.UTF-8",
                     {"--port"},
                     2,
                     "grid_game : valeur manquante après --port\nEssayez « grid_game --help ».\n"},
        LanguageCase{"all_over_everything",
                     "en_US.UTF-8",
                     "fr_FR.UTF-8",
                     "fr_FR.UTF-8",
                     {"--map", "/nonexistent/m.txt"},
                     1,
                     "grid_game: cannot read the map /nonexistent/m.txt\n"},
        LanguageCase{
            "empty_all_is_unset", "", nullptr, "fr_FR.UTF-8", {"--port", "0"}, 2, "port invalide pour --port : 0"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GameHelp, OffersTheWebPortOnlyWhenItIsBuilt)
{
    const Locale locale("C.UTF-8", nullptr, nullptr);
    auto p = kvtest::Process::start({KV_GAME_PATH, "--help"}, source_dir);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->wait_exit(10s), 0);
#ifdef KESTRELVAUNTY_WEB
    EXPECT_NE(p->out().find("--web-port W"), std::string::npos) << p->out();
#else
    EXPECT_EQ(p->out().find("--web-port"), std::string::npos) << p->out();
#endif
    EXPECT_NE(p->out().find("--log FILE"), std::string::npos) << p->out();
}

namespace {

// grid_game started in `cwd` with `args` and free ports, up to its opening
// line, or null.
std::unique_ptr<kvtest::Process> start_game_in(const std::string& program, const std::string& cwd,
                                               std::vector<std::string> args)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        std::vector<std::string> argv{program, "--port", std::to_string(kvtest::free_tcp_port_pair()),
                                      "--discovery-port", std::to_string(kvtest::free_udp_port())};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = kvtest::Process::start(argv, cwd);
        if (p == nullptr) {
            return nullptr;
        }
        if (p->wait_for_output("game open", 5s)) {
            return p;
        }
        if (p->wait_exit(2s) != 3) {
            ADD_FAILURE() << p->out() << p->err();
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

TEST(GameFiles, NoLogFileUnlessAskedAndTheLogHoldsTheReports)
{
    const Locale locale("C.UTF-8", nullptr, nullptr);
    kvtest::TempDir dir;
    const std::string map = dir.write("m.txt", small_map).string();
    const std::string log = (dir.path() / "game.log").string();
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "--log" : "no --log");
        kvtest::TempDir cwd;
        std::vector<std::string> args{"--map", map};
        if (logged) {
            args.insert(args.end(), {"--log", log});
        }
        auto game = start_game_in(KV_GAME_PATH, cwd.path().string(), args);
        ASSERT_NE(game, nullptr);
        game->signal(SIGTERM);
        EXPECT_EQ(game->wait_exit(10s), 0) << game->err();
        EXPECT_NE(game->out().find("grid_game: game over\n"), std::string::npos) << game->out();
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    }
    const std::string text = read_file(log);
    EXPECT_EQ(text.rfind("----- Log processus ", 0), 0u) << text;
    EXPECT_NE(text.find("----- Fin log processus "), std::string::npos) << text;
}

TEST(GameFiles, AnInstalledGameFindsItsMapInTheShareFolder)
{
    const Locale locale("C.UTF-8", nullptr, nullptr);
    kvtest::TempDir prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    std::filesystem::create_directories(prefix.path() / "share/kestrelvaunty/map");
    const std::filesystem::path program = prefix.path() / "bin/grid_game";
    std::filesystem::copy_file(KV_GAME_PATH, program);
    std::filesystem::copy_file(source_dir + "/map/arena.txt", prefix.path() / "share/kestrelvaunty/map/arena.txt");
    kvtest::TempDir elsewhere;  // no map/ here
    auto game = start_game_in(program.string(), elsewhere.path().string(), {});
    ASSERT_NE(game, nullptr);
    EXPECT_NE(game->out().find("share/kestrelvaunty/map/arena.txt"), std::string::npos) << game->out();
    game->signal(SIGTERM);
    EXPECT_EQ(game->wait_exit(10s), 0) << game->err();
    // --map still chooses, relative to the current folder.
    auto missing = kvtest::Process::start({program.string(), "--map", "map/arena.txt"}, elsewhere.path().string());
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->wait_exit(10s), 1);
    EXPECT_NE(missing->err().find("cannot read the map map/arena.txt"), std::string::npos) << missing->err();
}

// --- The game's own robots ----------------------------------------------------------

TEST(GameRobots, MoveOnTheTickAsEventsOfTheGame)
{
    kvtest::TempDir dir;
    const std::string map_path = dir.write("open.txt", "######\n#....#\n#....#\n######\n").string();
    const std::vector<std::string> rows = map_rows(map_path);
    Game game = Game::start(
        {KV_GAME_PATH, "--port", "{P}", "--discovery-port", "{U}", "--map", map_path, "--robots", "2", "--tick", "20"});
    ASSERT_NE(game.process, nullptr);
    auto opened = remote::Connection::open(game.endpoint());
    ASSERT_TRUE(opened);
    remote::Connection observer = std::move(opened).value();
    // The robots are players from the start, on the first free cells.
    const auto state = observer.get("state");
    ASSERT_TRUE(state);
    EXPECT_NE(state->find("{\"id\": -1, \"name\": \"robot-1\""), std::string::npos) << *state;
    EXPECT_NE(state->find("{\"id\": -2, \"name\": \"robot-2\""), std::string::npos) << *state;
    std::vector<Event> events;
    collect(observer, events, [&] { return events.size() >= 6; });
    ASSERT_GE(events.size(), 6u);
    for (size_t i = 1; i < events.size(); i++) {
        EXPECT_EQ(events[i].seq, events[i - 1].seq + 1) << events[i].text;
    }
    for (const Event& e : events) {
        EXPECT_EQ(e.resource, "moved");
        EXPECT_TRUE(e.id == -1 || e.id == -2) << e.text;
        EXPECT_TRUE(walkable(rows, e.x, e.y)) << e.text;
    }
    // A player joins among them, on a cell they do not hold.
    const auto joined = observer.post("join", "{\"name\": \"alice\"}");
    ASSERT_TRUE(joined) << joined.error().message;
    game.stop();
}

// --- The robot's output ---------------------------------------------------------

namespace {

// One robot run to its end: its standard output.
std::string run_robot(const Game& game, std::vector<std::string> args, const std::vector<std::string>& env = {})
{
    args.insert(args.begin(), {KV_BOT_PATH, "127.0.0.1:" + std::to_string(game.port), "--moves", "8"});
    auto bot = kvtest::Process::start(args, source_dir, false, env);
    if (bot == nullptr) {
        return "(not started)";
    }
    const std::optional<int> status = bot->wait_exit(20s);
    EXPECT_EQ(status, 0) << bot->out() << bot->err();
    return bot->out();
}

// The directions of the moves of a --verbose run, in order.
std::vector<std::string> directions(const std::string& out, const std::string& prefix)
{
    std::vector<std::string> steps;
    for (const std::string& line : lines_of(out)) {
        if (line.rfind(prefix, 0) == 0) {
            steps.push_back(line.substr(0, line.find('{')));
        }
    }
    return steps;
}

}  // namespace

TEST(GameRobot, PrintsOneSummaryInTheUsersLanguageWithTheSeedItDrew)
{
    Game game = Game::start_on_map("map/arena.txt");
    ASSERT_NE(game.process, nullptr);
    struct Case {
        std::vector<std::string> env;
        std::regex summary;
    };
    const std::vector<Case> cases{
        {kvtest::english_locale,
         std::regex("summary: 8 moves, [0-9]+ accepted, [0-9]+ refused, [0-9]+ notifications seen, seed ([0-9]+)\n")},
        {{},
         std::regex(
             "bilan : 8 coups, [0-9]+ acceptés, [0-9]+ refusés, [0-9]+ notifications reçues, graine ([0-9]+)\n")},
    };
    std::set<std::string> seeds;
    for (const Case& c : cases) {
        for (int run = 0; run < 2; run++) {
            // Without --verbose the summary is the whole output.
            const std::string out = run_robot(game, {}, c.env);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(out, m, c.summary)) << out;
            seeds.insert(m[1].str());
        }
    }
    // Four robots without --seed, four seeds of their own (2^32 to draw from).
    EXPECT_EQ(seeds.size(), 4u);

    // --seed replays the moves that a drawn seed made; --verbose shows them.
    const std::string seed = *seeds.begin();
    const std::string first = run_robot(game, {"--seed", seed, "--verbose"}, kvtest::english_locale);
    const std::string again = run_robot(game, {"--seed", seed, "--verbose"}, kvtest::english_locale);
    EXPECT_EQ(directions(first, "move ").size(), 8u) << first;
    EXPECT_EQ(directions(first, "move "), directions(again, "move "));
    EXPECT_EQ(directions(first, "joined {").size(), 1u) << first;
    EXPECT_NE(first.find("\nsummary: 8 moves, "), std::string::npos) << first;
    EXPECT_NE(first.find(", seed " + seed + "\n"), std::string::npos) << first;
    game.stop();
}
