#include "kestrelvaunty/net/game_connection.hpp"

#include <new>

#include "kestrelvaunty/net/websocket_frame.hpp"

namespace kestrelvaunty {

std::string_view Message::websocket_frame()
{
    if (!websocket_made_) {
        websocket_made_ = true;
        try {
            websocket_ = websocket_message_frame(text_, kind_ == Kind::notification);
        } catch (const std::bad_alloc&) {
            websocket_.clear();
        }
    }
    return websocket_;
}

}  // namespace kestrelvaunty
