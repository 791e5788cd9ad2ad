// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/kcircuitbreakerpolicy.h"

#include <QObject>

#include <random>

namespace cloud_notify {
namespace KRetryStrategy {

// Opens after repeated HTTP 429 answers of the login service so that its retry
// waits for a recovery delay instead of the usual back-off; after the delay one
// trial request decides whether it closes again. Configured remotely (group 60,
// item 65915) and kept current through a watch on the group. The remote
// numbers are taken as whole numbers saturated into their range: the counts at
// least 1, the intervals from kShortestDelay to kLongestDelay, the spread
// "recoverySpread" (per cent, default 25) from 0 to 90.
class KCircuitBreaker : public QObject
{
    Q_OBJECT
public:
    enum State
    {
        Closed = KCircuitBreakerPolicy::Closed,
        Open = KCircuitBreakerPolicy::Open,
        HalfOpen = KCircuitBreakerPolicy::HalfOpen,
    };

    // The bounds of every wait the breaker gives, in ms: at least a second,
    // at most what a timer interval holds.
    static constexpr int kShortestDelay = KCircuitBreakerPolicy::ShortestDelayMs;
    static constexpr int kLongestDelay = KCircuitBreakerPolicy::LongestDelayMs;

    explicit KCircuitBreaker(QObject* parent = nullptr);
    ~KCircuitBreaker() override;

    void recordHttpCode(int status);
    // Open and enabled: only then the recovery delay replaces the back-off.
    bool isOpen() const;
    // In ms: the recovery interval times the openings, capped; always within
    // kShortestDelay and kLongestDelay.
    int recoveryDelay() const;
    // The wait of one retry while open: drawn from recoveryDelay() ± the
    // spread, within kShortestDelay and kLongestDelay.
    int recoveryWait(std::mt19937& engine) const;
    void reset();

    bool isEnabled() const { return m_config.enable; }
    int state() const { return m_counters.state; }
    int maxFailures() const { return m_config.maxFailures; }
    int recoveryInterval() const { return m_config.recoveryInterval; }
    int maxRecoveryInterval() const { return m_config.maxRecoveryInterval; }
    int halfOpenAttempts() const { return m_config.halfOpenAttempts; }
    int recoverySpread() const { return m_config.recoverySpread; }
    int openCount() const { return m_counters.openCount; }
    const KCircuitBreakerPolicy::Config& config() const { return m_config; }

public slots:
    void onRecovery();

private slots:
    void onFpccombConfigUpdate();

private:
    void _loadConfig();

    KCircuitBreakerPolicy::Config m_config;
    KCircuitBreakerPolicy::Counters m_counters;
};

} // namespace KRetryStrategy
} // namespace cloud_notify
