#include "kestrelvaunty/json/json_encoder.hpp"
