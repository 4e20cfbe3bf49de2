// A game that links the fleet module: without AGONES_SDK_HTTP_PORT the module
// stays inactive.
#include <cstdlib>

#include "kestrelvaunty/fleet/fleet.hpp"

int main()
{
    ::unsetenv("AGONES_SDK_HTTP_PORT");
    return kestrelvaunty::fleet_attach() == 0 && !kestrelvaunty::fleet_active() ? 0 : 1;
}
