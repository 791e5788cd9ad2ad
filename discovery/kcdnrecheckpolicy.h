// SPDX-License-Identifier: Apache-2.0
#pragma once

// The CDN brake of a retrying login as plain functions, so that the CDN
// service and a model of many clients decide and wait the same way.
//
// A retrying client asks the login service only when a draw against the CDN's
// "login_retry_rate" (a percentage) hits; otherwise it checks the rate again
// after F(n) x its base wait, n counting the checks since the last release,
// starting over at the base wait once the ceiling is reached.

#include "common/config.h"

#include <QtGlobal>

namespace cloud_notify {

class KCdnRecheckPolicy
{
public:
    // The default of "cdnReconnectMaxInterval" in seconds.
    static constexpr int DefaultMaxIntervalSeconds = kDefaultReconnectMaxIntervalSeconds;

    // The base wait of a client in ms for a random draw: 5000, 6000, 7000,
    // 8000 or 9000.
    static int baseInterval(quint32 draw) { return int(draw % 5 + 5) * 1000; }
    // Whether a draw releases the login request at `rate` percent: never at
    // 0, always at 100 or more.
    static bool released(int rate, quint32 draw);
    // The wait in ms before the next check; `recheckCount` counts the checks
    // and starts over at the ceiling `maxIntervalMs`.
    static qint64 recheckWait(int& recheckCount, int baseIntervalMs, qint64 maxIntervalMs);
};

} // namespace cloud_notify
