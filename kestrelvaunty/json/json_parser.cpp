#include "kestrelvaunty/json/json_parser.hpp"
