/*
 * Checks that the main header compiles by itself in a test program and that its numeric version
 * macros, joined by dots, equal the version string.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrelvaunty/kestrelvaunty.hpp"

TEST(Smoke, HeadersCompile)
{
    SUCCEED();
}

TEST(Smoke, VersionMacrosAgree)
{
    const std::string parts = std::to_string(KESTRELVAUNTY_VERSION_MAJOR) + "." +
                              std::to_string(KESTRELVAUNTY_VERSION_MINOR) + "." +
                              std::to_string(KESTRELVAUNTY_VERSION_PATCH);
    EXPECT_EQ(parts, KESTRELVAUNTY_VERSION);
}
