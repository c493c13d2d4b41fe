#include "host/error.h"

namespace plchost {

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::none: return "ok";
    case Kind::refused: return "refused";
    case Kind::timeout: return "timeout";
    case Kind::crc: return "crc";
    case Kind::exception: return "exception";
    case Kind::io: return "io";
    case Kind::badreply: return "badreply";
    case Kind::stopped: return "stopped";
    }
    return "unknown";
}

}  // namespace plchost
