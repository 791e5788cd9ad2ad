// SPDX-License-Identifier: Apache-2.0
#include "tcp/ktcpbackoffpolicy.h"

#include <algorithm>
#include <limits>

namespace cloud_notify {

// Computes reconnect waits without state of its own: the caller keeps the window and random
// engine, which nextWait may advance, while networkReturnWait touches only the engine.
KTcpBackoffPolicy::Window KTcpBackoffPolicy::initialWindow(quint32 baseMs)
{
    Window window;
    window.min = baseMs;
    window.max = quint32(std::min<quint64>(2 * quint64(baseMs), std::numeric_limits<int>::max()));
    return window;
}

quint32 KTcpBackoffPolicy::nextWait(Window& window, quint32 maxMs, std::mt19937& random)
{
    quint32 wait = maxMs;
    // A base above INT_MAX gives min > max, which the distribution does not accept; the wait is
    // then maxMs.
    if (window.min <= window.max) {
        std::uniform_int_distribution<quint32> draw(window.min, window.max);
        wait = draw(random);
        // Base 10000 with maxMs 60000 gives [10000, 20000], [20000, 40000], [40000, 60000], then
        // no further move.
        if (window.max < maxMs) {
            window.min = window.max;
            window.max = quint32(std::min<quint64>(2 * quint64(window.max), maxMs));
        }
    }
    return std::min<quint32>(wait, std::numeric_limits<int>::max());
}

quint32 KTcpBackoffPolicy::networkReturnWait(quint32 baseMs, std::mt19937& random)
{
    // Capped before the draw, so both ends fit a timer's int.
    const quint32 base = std::min<quint32>(baseMs, std::numeric_limits<int>::max());
    std::uniform_int_distribution<quint32> draw(base / 2, base);
    return draw(random);
}

} // namespace cloud_notify
