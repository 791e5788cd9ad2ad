// SPDX-License-Identifier: Apache-2.0
#include "discovery/kloginretrypolicy.h"

#include <algorithm>
#include <limits>

namespace cloud_notify {
namespace KRetryStrategy {

int KLoginRetryPolicy::maxMinutes(int maxIntervalSeconds)
{
    // The longest step whose wait in ms still fits a timer interval.
    constexpr int longest = std::numeric_limits<int>::max() / MinuteMs;
    return std::min(maxIntervalSeconds / 60, longest);
}

int KLoginRetryPolicy::nextWait(Step& step, int failCount, int maxMinutes, std::mt19937& engine)
{
    if (step.curMinutes < maxMinutes) {
        step.prevMinutes = 0;
        step.curMinutes = 1;
        if (failCount > 2) {
            for (int k = 2; k <= failCount; ++k) {
                const int next = step.prevMinutes + step.curMinutes;
                step.prevMinutes = step.curMinutes;
                step.curMinutes = next;
                if (step.curMinutes >= maxMinutes) {
                    step.curMinutes = maxMinutes;
                    break;
                }
            }
        }
    }
    std::uniform_int_distribution<int> distribution(step.prevMinutes * MinuteMs,
                                                    step.curMinutes * MinuteMs);
    return distribution(engine);
}

} // namespace KRetryStrategy
} // namespace cloud_notify
