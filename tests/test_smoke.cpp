#include <gtest/gtest.h>

#include "kestrelvaunty/kestrelvaunty.hpp"

TEST(Smoke, HeadersCompile)
{
    SUCCEED();
}
