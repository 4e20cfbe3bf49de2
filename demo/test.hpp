#pragma once
// The program's routines: the map listing and the demonstration routines.

#include "kestrelvaunty/json/json_parser.hpp"

namespace kestrelvaunty::demo {

// Prints the name and content of every regular, non-hidden file of "map".
// 1 when the directory was listed, 0 when it cannot be.
int files();

// Demonstrations of the library; nothing in the program calls them.
int parse();
int encode();
int serv();      // TCP then UDP on port 8080
int serv_udp();  // UDP on port 18624
int serv_tcp();  // TCP on port 18642
int handler(int client_id, JsonParser* params);
void notify();

}  // namespace kestrelvaunty::demo
