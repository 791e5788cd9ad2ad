/*
 * Turns the reported answers into the wait before the next login attempt. reportHttpCode() raises
 * the failure count and feeds the breaker, so it must run before startRetry() for the latest
 * answer to shape the wait. Timer and breaker are created on first use, and retryTimeout also
 * tells the breaker to recover.
 */
#include "discovery/kretrycontroller.h"

#include "discovery/kcircuitbreaker.h"

#include "common/config.h"
#include "common/log.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace cloud_notify {
namespace KRetryStrategy {
namespace {

constexpr int kMinuteMs = 60000;
// The longest step whose wait in ms still fits a timer interval.
constexpr int kMaxMinutes = std::numeric_limits<int>::max() / kMinuteMs;

std::mt19937::result_type randomSeed()
{
    std::random_device device;
    return device();
}

} // namespace

// Whole-number division: a setting of 90 gives a cap of 1 minute. With a cap of 1 or less, the
// wait stays between 0 and 1 minute.
KRetryController::KRetryController(QObject* parent)
    : QObject(parent), m_engine(randomSeed()),
      m_maxMinutes(
          std::min(getDefaultReconnectMaxInterval(QStringLiteral("loginReconnectMaxInterval")) / 60,
                   kMaxMinutes))
{}

KRetryController::~KRetryController() = default;

void KRetryController::startRetry()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, &KRetryController::retryTimeout);
    }
    m_timer->stop();
    const bool breakerOpen = m_circuitBreaker && m_circuitBreaker->isOpen();
    const int wait = breakerOpen ? m_circuitBreaker->recoveryDelay() : _fibonacciWait();
    CN_INFO(CN_ITEM(m_failCount) % QStringLiteral(", ") % CN_ITEM(breakerOpen) %
            QStringLiteral(", ") % CN_ITEM(wait));
    m_timer->setInterval(wait);
    m_timer->start();
}

int KRetryController::_fibonacciWait()
{
    // Once the cap is reached, the range stays frozen until reset() puts m_curMinutes back to 1.
    if (m_curMinutes < m_maxMinutes) {
        m_prevMinutes = 0;
        m_curMinutes = 1;
        if (m_failCount > 2) {
            // Five failures step the pair through (1, 1), (1, 2), (2, 3) and (3, 5), so the wait
            // is 180000 to 300000 ms; a cap of 4 makes it 180000 to 240000.
            for (int k = 2; k <= m_failCount; ++k) {
                const int next = m_prevMinutes + m_curMinutes;
                m_prevMinutes = m_curMinutes;
                m_curMinutes = next;
                if (m_curMinutes >= m_maxMinutes) {
                    m_curMinutes = m_maxMinutes;
                    break;
                }
            }
        }
    }
    std::uniform_int_distribution<int> distribution(m_prevMinutes * kMinuteMs,
                                                    m_curMinutes * kMinuteMs);
    return distribution(m_engine);
}

void KRetryController::stopRetry()
{
    if (m_timer) {
        m_timer->stop();
    }
}

void KRetryController::reset()
{
    m_failCount = 0;
    m_curMinutes = 1;
    if (m_circuitBreaker) {
        m_circuitBreaker->reset();
    }
}

void KRetryController::reportHttpCode(int status)
{
    // A missing status (0) counts as a failure too; a 200 leaves the count alone, and only reset()
    // clears it.
    if (status != 200) {
        ++m_failCount;
    }
    if (!m_circuitBreaker) {
        m_circuitBreaker = new KCircuitBreaker(this);
        connect(this, &KRetryController::retryTimeout, m_circuitBreaker,
                &KCircuitBreaker::onRecovery);
    }
    m_circuitBreaker->recordHttpCode(status);
}

} // namespace KRetryStrategy
} // namespace cloud_notify
