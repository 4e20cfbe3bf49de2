#include "kestrelvaunty/util/arraylist.hpp"
