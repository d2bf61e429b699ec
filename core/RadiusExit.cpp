#include "RadiusExit.h"

// No exit can be configured yet: every point behaves as one without an exit.
ReturnVal callUserExit(const char*, const char*, const char*, UDPServerMgr&, RadiusPacket**,
                       RadiusPacket**, const ClientEntry*, RadiusUser&, int) {
    return 1;
}
