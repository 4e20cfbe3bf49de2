#pragma once
// A suite fixture with one discovery responder.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/launch.hpp"

namespace kvtest {

// One discovery responder for the whole suite, on a port free at launch.
class DiscoveryFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        port = launch_discovery();
        ASSERT_NE(port, 0);
    }

    static std::optional<std::string> answer_to(const std::string& datagram)
    {
        return discovery_answer(port, datagram);
    }

    static inline int port = 0;
};

}  // namespace kvtest
