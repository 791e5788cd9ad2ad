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

} // namespace KRetryStrategy
} // namespace cloud_notify
