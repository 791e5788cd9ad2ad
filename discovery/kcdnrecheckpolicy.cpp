#include "discovery/kcdnrecheckpolicy.h"

namespace cloud_notify {
namespace {

// F(n) with F(1) = F(2) = 1, wrapping in 32 bits; 0 for n < 1.
quint32 fibonacciWrapping(int n)
{
    if (n < 1) {
        return 0;
    }
    quint32 previous = 0;
    quint32 current = 1;
    for (int i = 1; i < n; ++i) {
        const quint32 next = previous + current;
        previous = current;
        current = next;
    }
    return current;
}

} // namespace

bool KCdnRecheckPolicy::released(int rate, quint32 draw)
{
    constexpr int base = 100;
    if (rate == 0) {
        return false;
    }
    return int(draw % base) >= base - rate;
}

qint64 KCdnRecheckPolicy::recheckWait(int& recheckCount, int baseIntervalMs, qint64 maxIntervalMs)
{
    const int n = ++recheckCount;
    qint64 wait = qint64(fibonacciWrapping(n)) * baseIntervalMs;
    if (wait >= maxIntervalMs) {
        recheckCount = 0;
        wait = baseIntervalMs;
    }
    return wait;
}

} // namespace cloud_notify
