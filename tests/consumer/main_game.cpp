// The game layer from an outside project: an object written through the
// library's encoder, and a game prepared (not run).
#include <cstdio>

#include "kestrelvaunty/game/game.hpp"

namespace kv = kestrelvaunty;

int main()
{
    const kv::Object reply{{"code", 200}, {"etat", "ok"}};
    kv::Game game;
    game.on_get("state", [](kv::Player&, const kv::Object&) -> kv::Reply { return {{"code", 200}}; });
    std::printf("%s\n", reply.encode().c_str());
    return reply.encode() == "{\"code\": 200, \"etat\": \"ok\"}" ? 0 : 1;
}
