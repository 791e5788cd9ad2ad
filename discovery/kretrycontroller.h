// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/kloginretrypolicy.h"

#include <QObject>

#include <random>

class QTimer;

namespace cloud_notify {
namespace KRetryStrategy {

class KCircuitBreaker;
class KRetryControllerTestAccess;

// Times the retries of the login request: a random wait inside a Fibonacci step
// of whole minutes chosen by the number of failed answers, capped by
// "loginReconnectMaxInterval"; while the circuit breaker is open, a wait drawn
// around its recovery delay instead.
class KRetryController : public QObject
{
    Q_OBJECT
public:
    explicit KRetryController(QObject* parent = nullptr);
    ~KRetryController() override;

    // (Re)starts the retry timer with the next wait.
    void startRetry();
    void stopRetry();
    // After a usable answer; a running retry timer keeps running.
    void reset();
    // Every answer of the login service; 0 when there was no HTTP status.
    void reportHttpCode(int status);

    // The retry timer (null before the first startRetry) and the breaker (null
    // before the first reportHttpCode).
    QTimer* retryTimer() const { return m_timer; }
    KCircuitBreaker* circuitBreaker() const { return m_circuitBreaker; }
    int failCount() const { return m_failCount; }
    int maxMinutes() const { return m_maxMinutes; }

signals:
    void retryTimeout();

private:
    friend class KRetryControllerTestAccess;

    int _fibonacciWait();

    QTimer* m_timer = nullptr;
    KCircuitBreaker* m_circuitBreaker = nullptr;
    int m_failCount = 0;
    KLoginRetryPolicy::Step m_step;
    std::mt19937 m_engine;
    int m_maxMinutes;
};

} // namespace KRetryStrategy
} // namespace cloud_notify
