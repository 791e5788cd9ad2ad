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

// Whole number of a JSON number, truncated and saturated at the limits of int
// (converting a double outside them is undefined); `current` when absent or not
// a number.
int numberOr(const QJsonObject& object, const QString& key, int current)
{
    const QJsonValue value = object.value(key);
    const double number = value.toDouble();
    if (!value.isDouble() || std::isnan(number)) {
        return current;
    }
    if (number <= double(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    if (number >= double(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(number);
}

// As numberOr(), for a wait in ms: a negative number keeps `current` too. A
// timer does not start with a negative interval, so the retry would never come.
int intervalOr(const QJsonObject& object, const QString& key, int current)
{
    const int number = numberOr(object, key, current);
    return number < 0 ? current : number;
}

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
        m_enable = enable.toBool();
    }
    if (m_enable) {
        m_maxFailures = numberOr(config, QStringLiteral("maxFailures"), m_maxFailures);
        m_recoveryInterval =
            intervalOr(config, QStringLiteral("recoveryInterval"), m_recoveryInterval);
        m_maxRecoveryInterval =
            intervalOr(config, QStringLiteral("maxRecoveryInterval"), m_maxRecoveryInterval);
        m_halfOpenAttempts =
            numberOr(config, QStringLiteral("halfOpenAttempts"), m_halfOpenAttempts);
    }
    CN_INFO(CN_ITEM(m_enable) % QStringLiteral(", ") % CN_ITEM(m_maxFailures) %
            QStringLiteral(", ") % CN_ITEM(m_recoveryInterval) % QStringLiteral(", ") %
            CN_ITEM(m_maxRecoveryInterval) % QStringLiteral(", ") % CN_ITEM(m_halfOpenAttempts));
}

void KCircuitBreaker::onFpccombConfigUpdate()
{
    _loadConfig();
}

void KCircuitBreaker::recordHttpCode(int status)
{
    if (status == 429) {
        ++m_failures;
        if (m_failures >= m_maxFailures) {
            ++m_openCount;
            m_state = Open;
        }
    } else if (status == 200) {
        if (m_state == HalfOpen) {
            ++m_halfOpenSuccesses;
            if (m_halfOpenSuccesses < m_halfOpenAttempts) {
                return;
            }
        }
        reset();
    }
}

void KCircuitBreaker::onRecovery()
{
    if (m_state == Open) {
        m_state = HalfOpen;
        m_halfOpenSuccesses = 0;
    }
}

bool KCircuitBreaker::isOpen() const
{
    return m_enable && m_state == Open;
}

int KCircuitBreaker::recoveryDelay() const
{
    if (m_openCount <= 0) {
        return m_recoveryInterval;
    }
    const qint64 delay = qint64(m_openCount) * m_recoveryInterval;
    return int(std::min<qint64>(delay, m_maxRecoveryInterval));
}

void KCircuitBreaker::reset()
{
    m_state = Closed;
    m_failures = 0;
    m_halfOpenSuccesses = 0;
    m_openCount = 0;
}

} // namespace KRetryStrategy
} // namespace cloud_notify
