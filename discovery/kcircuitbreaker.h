#pragma once

#include <QObject>

#include <limits>

namespace cloud_notify {
namespace KRetryStrategy {

// Opens after repeated HTTP 429 answers of the login service so that its retry
// waits for a recovery delay instead of the usual back-off; after the delay one
// trial request decides whether it closes again. Configured remotely (group 60,
// item 65915) and kept current through a watch on the group. The remote
// numbers are taken as whole numbers saturated into their range: the counts at
// least 1, the intervals from kShortestDelay to kLongestDelay.
class KCircuitBreaker : public QObject
{
    Q_OBJECT
public:
    enum State
    {
        Closed = 0,
        Open = 1,
        HalfOpen = 2,
    };

    // The bounds of every wait the breaker gives, in ms: at least a second,
    // at most what a timer interval holds.
    static constexpr int kShortestDelay = 1000;
    static constexpr int kLongestDelay = std::numeric_limits<int>::max();

    explicit KCircuitBreaker(QObject* parent = nullptr);
    ~KCircuitBreaker() override;

    void recordHttpCode(int status);
    // Open and enabled: only then the recovery delay replaces the back-off.
    bool isOpen() const;
    // In ms: the recovery interval times the openings, capped; always within
    // kShortestDelay and kLongestDelay.
    int recoveryDelay() const;
    void reset();

    bool isEnabled() const { return m_enable; }
    int state() const { return m_state; }
    int maxFailures() const { return m_maxFailures; }
    int recoveryInterval() const { return m_recoveryInterval; }
    int maxRecoveryInterval() const { return m_maxRecoveryInterval; }
    int halfOpenAttempts() const { return m_halfOpenAttempts; }
    int openCount() const { return m_openCount; }

public slots:
    void onRecovery();

private slots:
    void onFpccombConfigUpdate();

private:
    void _loadConfig();

    bool m_enable = false;
    int m_maxFailures = 2;
    int m_recoveryInterval = 600000;
    int m_maxRecoveryInterval = 1800000;
    int m_halfOpenAttempts = 1;
    int m_state = Closed;
    int m_failures = 0;
    int m_halfOpenSuccesses = 0;
    int m_openCount = 0;
};

} // namespace KRetryStrategy
} // namespace cloud_notify
