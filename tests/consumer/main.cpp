#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;

#ifdef KV_EXPECT_WEB
// Fails to compile unless the package's flags define KESTRELVAUNTY_WEB,
// under which the header declares the web endpoint.
[[maybe_unused]] int (*const web_launch)(int) = &kv::launch_web_server;
#endif

int main()
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, "code", 200);
    char* text = kv::json_encode(&e);
    kv::clean_json_encoder(&e);
    // The text is read after the encoder is cleaned, so it must outlive it.
    bool ok = text != nullptr && std::strcmp(text, "{\"code\": 200}") == 0;
    std::free(text);
#ifdef KV_PACKAGE_VERSION
    ok = ok && std::strcmp(KESTRELVAUNTY_VERSION, KV_PACKAGE_VERSION) == 0;
#endif
    std::printf("%s\n", KESTRELVAUNTY_VERSION);
    return ok ? 0 : 1;
}
