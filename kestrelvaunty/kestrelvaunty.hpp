#pragma once
// Everything public of kestrelvaunty.

#include "kestrelvaunty/client/client.hpp"
#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "kestrelvaunty/net/server.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/remote/remote.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/util/arraylist.hpp"
#include "kestrelvaunty/util/error.hpp"
#include "kestrelvaunty/util/file.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/util/str.hpp"
#include "kestrelvaunty/version.hpp"
#ifdef KESTRELVAUNTY_WEB
#include "kestrelvaunty/web/web_server.hpp"
#endif
