// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcdnrecheckpolicy.h"

#include "common/fibonacci.h"

namespace cloud_notify {

// Releases a login by a percentage draw, or spaces the next check by a growing wait.
bool KCdnRecheckPolicy::released(int rate, quint32 draw)
{
    constexpr int base = 100;
    if (rate == 0) {
        return false;
    }
    // At rate 30 the remainders 70 to 99 pass, 30 out of 100.
    return int(draw % base) >= base - rate;
}

qint64 KCdnRecheckPolicy::recheckWait(int& recheckCount, int baseIntervalMs, qint64 maxIntervalMs)
{
    const int n = ++recheckCount;
    qint64 wait = qint64(fibonacci(n)) * baseIntervalMs;
    if (wait >= maxIntervalMs) {
        recheckCount = 0;
        wait = baseIntervalMs;
    }
    return wait;
}

} // namespace cloud_notify
