// The README as a newcomer reads it: its two commands are the ones the
// presets and the CI run, its complete example is the file that is built,
// and that game plays as the README says.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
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

// The text of the fenced blocks that follow `heading` up to the next
// heading of the same or a higher level.
std::vector<std::string> blocks_after(const std::string& heading)
{
    const std::string readme = kvtest::read_file(source_dir + "/README.md");
    const size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) {
        return {};
    }
    const size_t level = heading.find(' ');  // 2 for "## ", 3 for "### "
    std::vector<std::string> blocks;
    bool open = false;
    for (const std::string& line : lines_of(readme.substr(start + heading.size() + 2))) {
        const size_t hashes = line.find_first_not_of('#');
        if (!open && hashes != 0 && hashes != std::string::npos && hashes <= level && line[hashes] == ' ') {
            break;  // the next heading of the same level or above
        }
        if (line.rfind("```", 0) == 0) {
            if (!open) {
                blocks.emplace_back();
            }
            open = !open;
        } else if (open) {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

}  // namespace

TEST(Readme, TheTwoCommandsAreTheOnesThatRun)
{
    const std::vector<std::string> program = blocks_after("## Build and run the program");
    ASSERT_EQ(program.size(), 1u);
    EXPECT_EQ(program[0], "cmake --preset program && cmake --build --preset program && ./build/kestrelvaunty\n");
    const std::vector<std::string> tests = blocks_after("## Build and pass every test");
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0], "cmake --workflow --preset default\n");
    // The CI runs that very command.
    const std::vector<std::string> ci = lines_of(kvtest::read_file(source_dir + "/.ci/run"));
    EXPECT_NE(std::find(ci.begin(), ci.end(), "cmake --workflow --preset default"), ci.end());
}

TEST(Readme, TheCompleteExampleIsTheFileThatIsBuilt)
{
    const std::vector<std::string> blocks = blocks_after("### A complete game");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], kvtest::read_file(source_dir + "/examples/readme_game.cpp"));
}

// The README's game on the game layer, and the same game on the server
// core's functions (the low-level layer), which keeps an error log.
struct ReadmeGame {
    const char* label;
    const char* path;
    bool logs;  // writes err-<seconds>.log in its working directory
};

void PrintTo(const ReadmeGame& g, std::ostream* os)
{
    *os << g.label;
}

class ReadmeGames : public ::testing::TestWithParam<ReadmeGame> {};

INSTANTIATE_TEST_SUITE_P(Layers, ReadmeGames,
                         ::testing::Values(ReadmeGame{"game_layer", KV_README_GAME_PATH, false},
                                           ReadmeGame{"low_level", KV_LOWLEVEL_GAME_PATH, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(ReadmeGames, TheCompleteGamePlaysAsDescribed)
{
    const ReadmeGame& which = GetParam();
    kvtest::TempDir dir;  // its working directory, where the error log goes
    // On free ports, others when the game cannot open them (exit status 1).
    std::unique_ptr<kvtest::Process> game;
    int port = 0;
    int discovery_port = 0;
    for (int attempt = 0; attempt < 10 && game == nullptr; attempt++) {
        port = kvtest::free_tcp_port_pair();
        discovery_port = kvtest::free_udp_port();
        game = kvtest::Process::start({which.path, std::to_string(port), std::to_string(discovery_port)},
                                      dir.path().string());
        ASSERT_NE(game, nullptr);
        if (!game->wait_for_output("\n", 5s) || game->out().rfind("Partie ouverte", 0) != 0) {
            // The low-level game exits with 1, the game layer's run() with 3
            // for a port it could not open.
            EXPECT_EQ(game->wait_exit(5s), which.logs ? 1 : 3) << game->out() << game->err();
            game.reset();
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                std::filesystem::remove(entry.path());  // the error log of the failed start
            }
        }
    }
    ASSERT_NE(game, nullptr) << "no free ports for the game";
    // The ports it says it opened are the ones it was given.
    EXPECT_EQ(game->out(), "Partie ouverte : port " + std::to_string(port) + " (notifications sur " +
                               std::to_string(port + 1) + "), découverte sur " + std::to_string(discovery_port) + "\n");
    std::smatch m;

    const auto found = remote::discover("127.0.0.1", discovery_port, 300ms);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);

    auto watching = remote::Connection::open({"127.0.0.1", port});
    ASSERT_TRUE(watching);
    auto playing = remote::Connection::open({"127.0.0.1", port});
    ASSERT_TRUE(playing);
    // Connected is not yet joined: the two arrivals, told from the join
    // callbacks, show that both players are in the game.
    std::vector<std::string> seen;
    const auto next_seen = [&] {
        const auto n = watching->next_notification(3000ms);
        EXPECT_TRUE(n) << seen.size();
        seen.push_back(n ? n->method + " " + n->resource + " " + n->json : "(none)");
    };
    next_seen();
    next_seen();
    EXPECT_EQ(*playing->post("name", "{\"name\": \"alice\"}"), "{\"name\": \"alice\"}");
    EXPECT_EQ(*playing->get("score"), "{\"round\": 1, \"players\": 2}");
    // Refused with the library's error reply (each followed by a request that
    // succeeds: three failures in a row would end the client).
    const std::pair<const char*, const char*> refusals[] = {
        {"name", "{\"name\": \"\"}"}, {"name", "{\"nameless\": \"x\"}"}, {"name", "{\"name\": \"a\\\\b\"}"},
        {"name", "{\"name\": 7}"},    {"guess", "{\"number\": \"42\"}"}, {"guess", "{}"},
    };
    for (const auto& [name, body] : refusals) {
        const auto refused = playing->post(name, body);
        ASSERT_FALSE(refused) << body;
        EXPECT_EQ(refused.error().reply, "{\"statut\": \"400\", \"message\": \"Bad Request\"}") << body;
        EXPECT_TRUE(playing->get("score"));
    }

    // Halving the interval finds the number within seven guesses.
    int low = 1;
    int high = 100;
    int found_number = 0;
    for (int tries = 0; tries < 7 && found_number == 0; tries++) {
        const int number = (low + high) / 2;
        const auto answer = playing->post("guess", "{\"number\": " + std::to_string(number) + "}");
        ASSERT_TRUE(answer);
        if (*answer == "{\"answer\": \"gagné\"}") {
            found_number = number;
        } else if (*answer == "{\"answer\": \"plus\"}") {
            low = number + 1;
        } else {
            ASSERT_EQ(*answer, "{\"answer\": \"moins\"}");
            high = number - 1;
        }
    }
    ASSERT_NE(found_number, 0);
    EXPECT_EQ(*playing->get("score"), "{\"round\": 2, \"players\": 2}");
    playing->close();

    // The watcher saw its own arrival, alice's, her win and her departure.
    next_seen();
    next_seen();
    // Each join is told from the joining client's own thread, so the two
    // arrivals may come in either order; alice connected second, so hers is
    // the higher id.
    int joined[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(std::regex_match(seen[i], m, std::regex("POST joined \\{\"id\": ([0-9]+)\\}"))) << seen[i];
        joined[i] = std::stoi(m[1]);
    }
    const std::string alice = std::to_string(std::max(joined[0], joined[1]));
    EXPECT_EQ(seen[2], "POST won {\"id\": " + alice +
                           ", \"name\": \"alice\", \"number\": " + std::to_string(found_number) + "}");
    EXPECT_EQ(seen[3], "POST left {\"id\": " + alice + "}");

    // Ctrl-C ends it cleanly, and the error log has its closing line.
    game->signal(SIGINT);
    EXPECT_EQ(game->wait_exit(10s), 0) << game->err();
    EXPECT_NE(game->out().find("\nPartie terminée\n"), std::string::npos) << game->out();
    // The library's reports (the refusals, the departures) go to its log
    // when it keeps one, else to standard error, alone there.
    for (const std::string& line : lines_of(game->err())) {
        EXPECT_TRUE(!which.logs && (line.empty() || line.rfind("Erreur dans le fichier ", 0) == 0)) << line;
    }
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        logs.push_back(entry.path());
    }
    if (!which.logs) {
        EXPECT_TRUE(logs.empty()) << logs[0];
        return;
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex("err-[0-9]+\\.log")));
    const std::string log = kvtest::read_file(logs[0]);
    EXPECT_EQ(log.rfind("----- Log processus ", 0), 0u) << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex("----- Fin log processus [0-9]+ \\(temps en seconde : [0-9]+\\) -----\n$")))
        << log;
}
