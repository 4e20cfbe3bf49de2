#include "kestrelvaunty/util/str.hpp"
