// SPDX-License-Identifier: Apache-2.0
#pragma once

// Saturating arithmetic for the numbers the UDP server sends: session
// parameters are multiplied by 1000 and by back-off factors, and every result
// that becomes a timer interval must stay within what a QTimer takes.

#include <QtGlobal>

#include <limits>

namespace cloud_notify::udplimits {

constexpr qint64 kMaxTimerIntervalMs = std::numeric_limits<int>::max();

// a * b, saturated at the ends of qint64.
constexpr qint64 saturatingMul(qint64 a, qint64 b)
{
    qint64 result = 0;
    if (__builtin_mul_overflow(a, b, &result)) {
        return ((a < 0) != (b < 0)) ? std::numeric_limits<qint64>::min()
                                    : std::numeric_limits<qint64>::max();
    }
    return result;
}

// a + b, saturated at the ends of qint64.
constexpr qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        return b < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    }
    return result;
}

// A wait in milliseconds as a timer takes it: from 1 to INT_MAX.
constexpr int timerIntervalMs(qint64 ms)
{
    return int(ms < 1 ? 1 : (ms > kMaxTimerIntervalMs ? kMaxTimerIntervalMs : ms));
}

// Seconds from the server into milliseconds: positive values saturated into
// [1, INT_MAX] ms; `fallbackMs` for a value that is not positive.
constexpr qint64 secondsToIntervalMs(qint64 seconds, qint64 fallbackMs)
{
    return seconds > 0 ? qint64(timerIntervalMs(saturatingMul(seconds, 1000))) : fallbackMs;
}

} // namespace cloud_notify::udplimits
