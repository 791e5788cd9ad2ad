// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcircuitbreakerpolicy.h"

#include <QtGlobal>

#include <algorithm>

namespace cloud_notify {
namespace KRetryStrategy {

void KCircuitBreakerPolicy::recordHttpCode(Counters& counters, const Config& config, int status)
{
    if (status == 429) {
        ++counters.failures;
        if (counters.failures >= config.maxFailures) {
            ++counters.openCount;
            counters.state = Open;
        }
    } else if (status == 200) {
        if (counters.state == HalfOpen) {
            ++counters.halfOpenSuccesses;
            if (counters.halfOpenSuccesses < config.halfOpenAttempts) {
                return;
            }
        }
        reset(counters);
    }
}

void KCircuitBreakerPolicy::onRecovery(Counters& counters)
{
    if (counters.state == Open) {
        counters.state = HalfOpen;
        counters.halfOpenSuccesses = 0;
    }
}

bool KCircuitBreakerPolicy::isOpen(const Counters& counters, const Config& config)
{
    return config.enable && counters.state == Open;
}

int KCircuitBreakerPolicy::recoveryDelay(const Counters& counters, const Config& config)
{
    qint64 delay = config.recoveryInterval;
    if (counters.openCount > 0) {
        delay = std::min<qint64>(qint64(counters.openCount) * config.recoveryInterval,
                                 config.maxRecoveryInterval);
    }
    return int(std::clamp<qint64>(delay, ShortestDelayMs, LongestDelayMs));
}

void KCircuitBreakerPolicy::spreadBounds(int delay, int spreadPercent, int* lowest, int* highest)
{
    const qint64 spread = std::clamp(spreadPercent, 0, MostSpreadPercent);
    const qint64 part = qint64(delay) * spread / 100;
    *lowest = int(std::clamp<qint64>(qint64(delay) - part, ShortestDelayMs, LongestDelayMs));
    *highest = int(std::clamp<qint64>(qint64(delay) + part, ShortestDelayMs, LongestDelayMs));
}

int KCircuitBreakerPolicy::recoveryWait(const Counters& counters, const Config& config,
                                        std::mt19937& engine)
{
    int lowest = 0;
    int highest = 0;
    spreadBounds(recoveryDelay(counters, config), config.recoverySpread, &lowest, &highest);
    if (lowest >= highest) {
        return lowest;
    }
    std::uniform_int_distribution<int> draw(lowest, highest);
    return draw(engine);
}

} // namespace KRetryStrategy
} // namespace cloud_notify
