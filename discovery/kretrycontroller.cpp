// SPDX-License-Identifier: Apache-2.0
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

std::mt19937::result_type randomSeed()
{
    std::random_device device;
    return device();
}

} // namespace

KRetryController::KRetryController(QObject* parent)
    : QObject(parent), m_engine(randomSeed()),
      m_maxMinutes(KLoginRetryPolicy::maxMinutes(
          getDefaultReconnectMaxInterval(QStringLiteral("loginReconnectMaxInterval"))))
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
    const int wait = breakerOpen ? m_circuitBreaker->recoveryWait(m_engine) : _fibonacciWait();
    CN_INFO(CN_ITEM(m_failCount) % QStringLiteral(", ") % CN_ITEM(breakerOpen) %
            QStringLiteral(", ") % CN_ITEM(wait));
    m_timer->setInterval(wait);
    m_timer->start();
}

int KRetryController::_fibonacciWait()
{
    return KLoginRetryPolicy::nextWait(m_step, m_failCount, m_maxMinutes, m_engine);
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
    KLoginRetryPolicy::reset(m_step);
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
