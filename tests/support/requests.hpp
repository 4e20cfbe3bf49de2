#pragma once
// The work that the benchmarks and the suites give a server: the move request
// and the handler that answers it, a flat object of the sizes games send, and
// the registry's size.

#include <cstddef>
#include <string>

#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kvtest {

inline constexpr char kMoveRequest[] = "POST move\n{\"x\": 3, \"y\": 4}";
inline constexpr char kMoveReply[] = "{\"code\": 200, \"etat\": \"ok\"}\n";
inline constexpr size_t kMoveReplyLength = sizeof kMoveReply - 1;

// Answers kMoveRequest with kMoveReply.
int move_handler(int client_id, kestrelvaunty::JsonParser* request);

// About 1.5 KB, 40 members of the four kinds the dialect writes; the last,
// "player_rank_39", is the number 273.
std::string flat_object();

// The clients in the registry now.
int live_clients();

}  // namespace kvtest
