#include "demo/test.hpp"

// The program lists the game's map files; the listing's result (1 listed,
// 0 not listable) is the exit status.
int main()
{
    return kestrelvaunty::demo::files();
}
