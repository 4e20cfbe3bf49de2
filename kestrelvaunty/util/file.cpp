#include "kestrelvaunty/util/file.hpp"
