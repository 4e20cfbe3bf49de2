#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
