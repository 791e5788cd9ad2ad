// SPDX-License-Identifier: Apache-2.0
#pragma once

// The waits of the UDP channel before it starts a session again and before
// it sends the next series of authentication requests, as plain functions of
// their counts and parameters, so that the connection, the authentication and
// a model of many clients compute them the same way.
//
// Session restarts follow the server's strategy: 1 exponential (factor x
// 2^(n-1)), 2 fixed (factor), 3 Fibonacci (F(n) x factor), anything else one
// minute; a growing wait that reaches the longest one starts over at n = 1,
// and one whose first step already reaches it waits the longest wait.
// Authentication pauses are F(n) minutes, n counting the pauses.

#include "common/config.h"

#include <QtGlobal>

namespace cloud_notify {

class KUdpRestartPolicy
{
public:
    // The wait when a strategy gives nothing usable, and the unit of the
    // authentication pauses.
    static constexpr int DefaultWaitMs = 60000;
    static constexpr int AuthPauseUnitMs = 60000;
    // The default of "udpReconnectMaxInterval" in seconds.
    static constexpr int DefaultMaxIntervalSeconds = kDefaultReconnectMaxIntervalSeconds;
    // The server's defaults: Fibonacci steps of a minute.
    static constexpr qint64 DefaultStrategy = 3;
    static constexpr qint64 DefaultFactorMs = 60000;

    // The restart wait in ms (1 to INT_MAX) for the restart count (already
    // counting this restart); the count may start over at 1.
    static int sessionRestartWait(qint64 strategy, qint64 factorMs, qint32& restartCount,
                                  qint64 maxMs);
    // The pause in ms before the next series of authentication requests.
    static int authPauseWait(int retryIndex);
};

} // namespace cloud_notify
