#include "kestrelvaunty/client/client.hpp"
