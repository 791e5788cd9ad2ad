// SPDX-License-Identifier: Apache-2.0
#include "udp/kudprestartpolicy.h"

#include "common/fibonacci.h"
#include "udp/udplimits.h"

#include <cmath>
#include <limits>

namespace cloud_notify {
namespace {

using udplimits::saturatingAdd;
using udplimits::timerIntervalMs;

// F(n) with F(1) = F(2) = 1, saturated at the end of qint64; 0 for n < 1.
qint64 saturatingFibonacci(qint64 n)
{
    if (n < 1) {
        return 0;
    }
    qint64 previous = 0;
    qint64 current = 1;
    for (qint64 i = 1; i < n; ++i) {
        const qint64 next = saturatingAdd(previous, current);
        previous = current;
        current = next;
        if (current == std::numeric_limits<qint64>::max()) {
            break;
        }
    }
    return current;
}

} // namespace

int KUdpRestartPolicy::sessionRestartWait(qint64 strategy, qint64 factorMs, qint32& restartCount,
                                          qint64 maxMs)
{
    const qint64 factor = factorMs;
    // The wait of a growing strategy at the current count, as a double so
    // that no product overflows; the count starts over at the maximum, and a
    // first step that already reaches it waits the maximum.
    const auto growing = [&](auto step) -> int {
        if (factor < 1 || restartCount < 1) {
            return DefaultWaitMs;
        }
        double wait = step(restartCount);
        if (wait < 1) {
            return DefaultWaitMs;
        }
        if (wait < double(maxMs)) {
            return timerIntervalMs(qint64(wait));
        }
        restartCount = 1;
        wait = step(restartCount);
        if (wait >= 1 && wait < double(maxMs)) {
            return timerIntervalMs(qint64(wait));
        }
        return timerIntervalMs(maxMs);
    };
    switch (strategy) {
    case 1:
        return growing([&](qint32 count) { return double(factor) * std::ldexp(1.0, count - 1); });
    case 2:
        return factor > 0 ? timerIntervalMs(factor) : DefaultWaitMs;
    case 3:
        return growing(
            [&](qint32 count) { return double(saturatingFibonacci(count)) * double(factor); });
    default:
        return DefaultWaitMs;
    }
}

int KUdpRestartPolicy::authPauseWait(int retryIndex)
{
    const qint64 wait = qint64(fibonacci(retryIndex)) * AuthPauseUnitMs;
    return wait < 1 || wait > std::numeric_limits<int>::max() ? AuthPauseUnitMs : int(wait);
}

} // namespace cloud_notify
