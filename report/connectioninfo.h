// SPDX-License-Identifier: Apache-2.0
#pragma once

// One connection attempt of the push channel, as the channel health report
// keeps it.

#include <QtGlobal>

namespace cloud_notify {

struct ConnectionInfo
{
    enum ConnectionType
    {
        FirstConnection = 1,
        Reconnection = 2,
    };
    enum Status
    {
        Pending = -1,
        Authenticated = 0,
        // Failed: by the channel's connect error code (Refused for 0 and 7,
        // Closed for 1, Failed for any other), Failed as well when the attempt
        // ended without one (authentication refused or timed out).
        Failed = 1,
        Refused = 2,
        Closed = 3,
    };

    int connectionType = FirstConnection;
    int channelType = 0;       // 0 none, 1 TCP, 2 UDP
    int status = Pending;      // -1 pending, 0 authenticated, 1..3 failed
    qint64 connectionTime = 0; // ms from the start of the attempt to its end
    int errorCode = 0;         // the channel's connect error code, 0 if none
};

} // namespace cloud_notify
