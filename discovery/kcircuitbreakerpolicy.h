// SPDX-License-Identifier: Apache-2.0
#pragma once

// The circuit breaker of the login retries as plain functions of its counters
// and its configuration, so that the breaker and a model of many clients move
// through the same states and give the same recovery delays.
//
// HTTP 429 answers open the breaker once `maxFailures` of them were counted
// (and every further one opens it again, counting the openings); a retry
// time-out makes an open breaker half-open; a 200 closes it (half-open: after
// `halfOpenAttempts` of them). While it is open and enabled, the retry waits
// the recovery delay: the interval times the openings, capped. The wait a
// client actually sits out is drawn around that delay, `recoverySpread` per
// cent either side (25 by default), so that a fleet that opened its breakers
// together does not come back in one wave.

#include <limits>
#include <random>

namespace cloud_notify {
namespace KRetryStrategy {

class KCircuitBreakerPolicy
{
public:
    enum State
    {
        Closed = 0,
        Open = 1,
        HalfOpen = 2,
    };

    // The bounds of every wait the breaker gives, in ms.
    static constexpr int ShortestDelayMs = 1000;
    static constexpr int LongestDelayMs = std::numeric_limits<int>::max();

    static constexpr int DefaultSpreadPercent = 25;
    static constexpr int MostSpreadPercent = 90;

    // What the remote configuration sets, with its defaults.
    struct Config
    {
        bool enable = false;
        int maxFailures = 2;
        int recoveryInterval = 600000;
        int maxRecoveryInterval = 1800000;
        int halfOpenAttempts = 1;
        // Per cent of the recovery delay by which a wait may fall short of it
        // or exceed it (0 to MostSpreadPercent; 0: exactly the delay).
        int recoverySpread = DefaultSpreadPercent;
    };

    struct Counters
    {
        int state = Closed;
        int failures = 0;
        int halfOpenSuccesses = 0;
        int openCount = 0;
    };

    static void recordHttpCode(Counters& counters, const Config& config, int status);
    // A retry time-out.
    static void onRecovery(Counters& counters);
    static bool isOpen(const Counters& counters, const Config& config);
    // In ms, within ShortestDelayMs and LongestDelayMs.
    static int recoveryDelay(const Counters& counters, const Config& config);
    // The wait drawn uniformly from recoveryDelay() ± recoverySpread per cent,
    // both ends included, kept within ShortestDelayMs and LongestDelayMs.
    static int recoveryWait(const Counters& counters, const Config& config, std::mt19937& engine);
    // The range recoveryWait() draws from for a delay and a spread.
    static void spreadBounds(int delay, int spreadPercent, int* lowest, int* highest);
    static void reset(Counters& counters) { counters = Counters(); }
};

} // namespace KRetryStrategy
} // namespace cloud_notify
