#pragma once
// The client side of the wire: discovery, connections to a game server, and
// reading the server's JSON. Namespace kestrelvaunty::remote.

#include "kestrelvaunty/remote/connection.hpp"
#include "kestrelvaunty/remote/discovery.hpp"
#include "kestrelvaunty/remote/endpoint.hpp"
#include "kestrelvaunty/remote/json_object.hpp"
#include "kestrelvaunty/remote/result.hpp"
