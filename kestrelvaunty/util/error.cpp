#include "kestrelvaunty/util/error.hpp"
