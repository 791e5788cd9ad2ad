// SPDX-License-Identifier: Apache-2.0
#pragma once

// The reconnect wait of the TCP connection as plain functions of its window,
// its settings and a random source, so that whatever needs to know the waits
// (the connection, a model of many clients) draws them the same way.
//
// The window starts at [base, 2 x base]; each wait is drawn uniformly from it,
// both ends included, and the window then moves up to [old max, 2 x old max],
// the upper end capped by the longest wait; once it got there, it stays.

#include "common/config.h"

#include <QtGlobal>

#include <random>

namespace cloud_notify {

class KTcpBackoffPolicy
{
public:
    // The smallest base wait ("CldntfyRetryWaitSeconds" below 3 s gives 3 s)
    // and the defaults of the two settings.
    static constexpr int SmallestBaseMs = 3000;
    static constexpr int DefaultRetryWaitSeconds = 10;
    static constexpr int DefaultMaxIntervalSeconds = kDefaultReconnectMaxIntervalSeconds;

    struct Window
    {
        quint32 min = 0;
        quint32 max = 0;
    };

    // The smallest window for a base wait in ms.
    static Window initialWindow(quint32 baseMs);
    // The next wait in ms (at most INT_MAX, what a timer takes), drawn from
    // `window` with `random`; the window moves up towards `maxMs`.
    static quint32 nextWait(Window& window, quint32 maxMs, std::mt19937& random);
    // The wait in ms after the machine's own network came back: drawn
    // uniformly from [base / 2, base], so that the attempt comes within the
    // first step however far the window had grown, while machines whose
    // network came back together still spread their attempts.
    static quint32 networkReturnWait(quint32 baseMs, std::mt19937& random);
};

} // namespace cloud_notify
