#include "kestrelvaunty/net/server.hpp"
