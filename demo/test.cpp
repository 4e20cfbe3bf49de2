#include "demo/test.hpp"
