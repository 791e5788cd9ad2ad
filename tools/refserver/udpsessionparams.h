// SPDX-License-Identifier: Apache-2.0
#pragma once

// The session parameters the UDP push server hands its clients in fields 5 to
// 9 of init responses, up detection responses and down detections. Raw
// values, sent as they are (seconds where the field is a time).

#include <QtGlobal>

namespace cloud_notify::refserver {

struct UdpSessionParams
{
    qint64 heartbeatInterval = 60; // seconds
    qint64 detectDistance = 5;     // heartbeat intervals of silence before up detections
    qint64 detectTryNum = 3;       // up detections before the client gives up
    qint64 restartStrategy = 3;    // 1 exponential, 2 fixed, 3 Fibonacci
    qint64 restartFactor = 60;     // seconds
};

} // namespace cloud_notify::refserver
