// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcircuitbreaker.h"

#include "common/log.h"

#include "host/kfpccomb.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSharedPointer>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cloud_notify {
namespace KRetryStrategy {
namespace {

constexpr qint64 kConfigGroup = 60;
constexpr qint64 kConfigItem = 65915;

// The first node of the breaker's remote item as a JSON object; empty when the
// service, the data or the node is missing.
QJsonObject remoteConfig()
{
    KFpccomb* fpccomb = KFpccomb::getInstance();
    if (!fpccomb) {
        return QJsonObject();
    }
    const QSharedPointer<KFpccombData> data = fpccomb->getData(kConfigGroup, kConfigItem);
    if (!data || data->childsData.isEmpty() || !data->childsData.first()) {
        return QJsonObject();
    }
    return QJsonObject::fromVariantMap(data->childsData.first()->valueMap);
}

// Whole number of a JSON number, truncated and saturated into [lowest,
// highest] (infinities too); `current` when absent, not a number or NaN. The
// double is compared before it is converted, so that no value is out of the
// int range when it is.
int numberOr(const QJsonObject& object, const QString& key, int current, int lowest, int highest)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble()) {
        return current;
    }
    const double number = value.toDouble();
    if (std::isnan(number)) {
        return current;
    }
    if (number <= double(lowest)) {
        return lowest;
    }
    if (number >= double(highest)) {
        return highest;
    }
    return static_cast<int>(number);
}

constexpr int kMostCount = std::numeric_limits<int>::max();

} // namespace

KCircuitBreaker::KCircuitBreaker(QObject* parent) : QObject(parent)
{
    if (KFpccomb* fpccomb = KFpccomb::getInstance()) {
        fpccomb->addWatch(kConfigGroup, this, QStringLiteral("1onFpccombConfigUpdate()"));
    }
    _loadConfig();
}

KCircuitBreaker::~KCircuitBreaker() = default;

void KCircuitBreaker::_loadConfig()
{
    const QJsonObject config = remoteConfig();
    if (config.isEmpty()) {
        return;
    }
    const QJsonValue enable = config.value(QStringLiteral("enable"));
    if (enable.isBool()) {
        m_config.enable = enable.toBool();
    }
    if (m_config.enable) {
        // A count below 1 acts as 1 (the first answer decides), a wait below
        // a second would retry at once, and QTimer takes no negative interval.
        m_config.maxFailures =
            numberOr(config, QStringLiteral("maxFailures"), m_config.maxFailures, 1, kMostCount);
        m_config.recoveryInterval =
            numberOr(config, QStringLiteral("recoveryInterval"), m_config.recoveryInterval,
                     kShortestDelay, kLongestDelay);
        m_config.maxRecoveryInterval =
            numberOr(config, QStringLiteral("maxRecoveryInterval"), m_config.maxRecoveryInterval,
                     kShortestDelay, kLongestDelay);
        m_config.halfOpenAttempts = numberOr(config, QStringLiteral("halfOpenAttempts"),
                                             m_config.halfOpenAttempts, 1, kMostCount);
        m_config.recoverySpread =
            numberOr(config, QStringLiteral("recoverySpread"), m_config.recoverySpread, 0,
                     KCircuitBreakerPolicy::MostSpreadPercent);
    }
    CN_INFO(QStringLiteral("m_enable=") % logValue(m_config.enable) % QStringLiteral(", ") %
            QStringLiteral("m_maxFailures=") % logValue(m_config.maxFailures) %
            QStringLiteral(", ") % QStringLiteral("m_recoveryInterval=") %
            logValue(m_config.recoveryInterval) % QStringLiteral(", ") %
            QStringLiteral("m_maxRecoveryInterval=") % logValue(m_config.maxRecoveryInterval) %
            QStringLiteral(", ") % QStringLiteral("m_halfOpenAttempts=") %
            logValue(m_config.halfOpenAttempts) % QStringLiteral(", ") %
            QStringLiteral("m_recoverySpread=") % logValue(m_config.recoverySpread));
}

void KCircuitBreaker::onFpccombConfigUpdate()
{
    _loadConfig();
}

void KCircuitBreaker::recordHttpCode(int status)
{
    KCircuitBreakerPolicy::recordHttpCode(m_counters, m_config, status);
}

void KCircuitBreaker::onRecovery()
{
    KCircuitBreakerPolicy::onRecovery(m_counters);
}

bool KCircuitBreaker::isOpen() const
{
    return KCircuitBreakerPolicy::isOpen(m_counters, m_config);
}

int KCircuitBreaker::recoveryDelay() const
{
    return KCircuitBreakerPolicy::recoveryDelay(m_counters, m_config);
}

int KCircuitBreaker::recoveryWait(std::mt19937& engine) const
{
    return KCircuitBreakerPolicy::recoveryWait(m_counters, m_config, engine);
}

void KCircuitBreaker::reset()
{
    KCircuitBreakerPolicy::reset(m_counters);
}

} // namespace KRetryStrategy
} // namespace cloud_notify
