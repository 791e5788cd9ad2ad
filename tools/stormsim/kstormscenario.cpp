// SPDX-License-Identifier: Apache-2.0
#include "kstormscenario.h"

#include "discovery/kcdnrecheckpolicy.h"
#include "discovery/kloginretrypolicy.h"
#include "tcp/ktcpbackoffpolicy.h"
#include "udp/kudprestartpolicy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cloud_notify {
namespace stormsim {
namespace {

using KRetryStrategy::KLoginRetryPolicy;

// What the library's interval getter makes of a stored maximum: below 61 s
// the default of 600 s.
int storedMaxInterval(int seconds)
{
    // So 61 stays 61, while 60, 0 and negative values all become 600.
    return seconds < 61 ? 600 : seconds;
}

bool toInt(const QString& text, int* out)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    // Parsing in 64 bits first lets a number such as 3000000000 be refused instead of wrapped. The
    // output is written only on success.
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return false;
    }
    *out = int(value);
    return true;
}

bool toBool(const QString& text, bool* out)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1")) {
        *out = true;
        return true;
    }
    if (t == QLatin1String("false") || t == QLatin1String("0")) {
        *out = false;
        return true;
    }
    return false;
}

bool toDouble(const QString& text, double* out)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // Qt's conversion accepts "inf" and "nan", which would break the later arithmetic, so they are
    // refused together with negative numbers.
    if (!ok || !std::isfinite(value) || value < 0) {
        return false;
    }
    *out = value;
    return true;
}

qint64 secondsToMs(double seconds)
{
    // Rounds to the nearest millisecond: 1.2346 s becomes 1235 ms.
    return qint64(std::llround(seconds * 1000.0));
}

// "60-360,900-960" (seconds) into spans.
bool toSpans(const QString& text, QList<KStormScenario::Span>* out)
{
    // Spans collect in a local list, so one bad part leaves the caller's list as it was. Empty
    // text is valid and gives an empty list, which clears a schedule set earlier.
    QList<KStormScenario::Span> spans;
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        // A minus sign splits as well: "-5-10" gives three pieces and is refused.
        const QStringList ends = part.split(QLatin1Char('-'));
        double from = 0;
        double to = 0;
        if (ends.size() != 2 || !toDouble(ends.at(0), &from) || !toDouble(ends.at(1), &to) ||
            to < from) {
            return false;
        }
        spans.append({secondsToMs(from), secondsToMs(to)});
    }
    *out = spans;
    return true;
}

// "0:0,600:100" (seconds:rate) into brake steps, sorted by time.
bool toBrake(const QString& text, QList<KStormScenario::BrakeStep>* out)
{
    QList<KStormScenario::BrakeStep> steps;
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QStringList pair = part.split(QLatin1Char(':'));
        double from = 0;
        int rate = 0;
        if (pair.size() != 2 || !toDouble(pair.at(0), &from) || !toInt(pair.at(1), &rate)) {
            return false;
        }
        steps.append({secondsToMs(from), rate});
    }
    // brakeRateAt stops at the first later step and so depends on this order. The sort is stable,
    // so of two steps at the same time the one written last takes effect.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const auto& a, const auto& b) { return a.fromMs < b.fromMs; });
    *out = steps;
    return true;
}

// A JSON value as the text `set` takes: arrays of pairs joined the way the
// command line writes them.
QString valueText(const QJsonValue& value, QChar pairSeparator)
{
    // With '-' as separator, [[60,360],[900,960]] becomes "60-360,900-960". A single span also
    // needs the outer array, because each item must itself be a pair.
    if (value.isArray()) {
        QStringList items;
        const QJsonArray array = value.toArray();
        for (const QJsonValue& item : array) {
            const QJsonArray pair = item.toArray();
            if (pair.size() != 2) {
                // Neither toSpans nor toBrake can parse this text, so a malformed pair surfaces as
                // a bad value from set.
                return QStringLiteral("?");
            }
            items.append(QString::number(pair.at(0).toDouble()) + pairSeparator +
                         QString::number(pair.at(1).toDouble()));
        }
        return items.join(QLatin1Char(','));
    }
    if (value.isBool()) {
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    if (value.isDouble()) {
        // With the default six digits a fleet of 1000000 would read "1e+06", which toInt refuses;
        // 17 digits also carry any double over exactly.
        return QString::number(value.toDouble(), 'g', 17);
    }
    return value.toString();
}

} // namespace

// Only the settings whose defaults belong to the library's policies are initialised here; the
// other fields have theirs in the header. The UDP factor is stored in seconds, so the policy's
// milliseconds are divided by 1000.
KStormScenario::KStormScenario()
    : retryWaitSeconds(KTcpBackoffPolicy::DefaultRetryWaitSeconds),
      tcpMaxIntervalSeconds(KTcpBackoffPolicy::DefaultMaxIntervalSeconds),
      loginMaxIntervalSeconds(KLoginRetryPolicy::DefaultMaxIntervalSeconds),
      cdnMaxIntervalSeconds(KCdnRecheckPolicy::DefaultMaxIntervalSeconds),
      udpRestartStrategy(KUdpRestartPolicy::DefaultStrategy),
      udpRestartFactorSeconds(int(KUdpRestartPolicy::DefaultFactorMs / 1000)),
      udpMaxIntervalSeconds(KUdpRestartPolicy::DefaultMaxIntervalSeconds)
{}

// A false result does not mean that the field is unchanged: many branches parse straight into the
// field and check the range afterwards, so "clients" = "0" is stored and then reported as bad.
bool KStormScenario::set(const QString& key, const QString& value, QString* error)
{
    bool ok = false;
    double seconds = 0;
    if (key == QLatin1String("name")) {
        name = value;
        // The report's file names begin with the name, so it may not be empty.
        ok = !value.isEmpty();
    } else if (key == QLatin1String("title")) {
        title = value;
        ok = true;
    } else if (key == QLatin1String("duration")) {
        // At most 30 days: event times stay within 40 bits.
        ok = toDouble(value, &seconds) && seconds >= 1 && seconds <= 30 * 86400;
        durationMs = secondsToMs(seconds);
    } else if (key == QLatin1String("clients")) {
        // The upper limit is exclusive: 16777215 clients is the largest fleet.
        ok = toInt(value, &clients) && clients >= 1 && clients < (1 << 24);
    } else if (key == QLatin1String("start")) {
        if (value == QLatin1String("online")) {
            startOnline = true;
            ok = true;
        } else {
            QList<Span> spans;
            // Exactly one span is accepted: "0-600" spreads the client starts over the first
            // 600000 ms. The fields change only after the check, so a bad value keeps the former
            // start mode.
            ok = toSpans(value, &spans) && spans.size() == 1;
            if (ok) {
                startOnline = false;
                startFromMs = spans.first().fromMs;
                startToMs = spans.first().toMs;
            }
        }
    } else if (key == QLatin1String("loginCapacity")) {
        ok = toDouble(value, &loginCapacity);
    } else if (key == QLatin1String("loginOverloadStatus")) {
        ok = toInt(value, &loginOverloadStatus) &&
             (loginOverloadStatus == 429 || loginOverloadStatus == 500);
    } else if (key == QLatin1String("loginDownStatus")) {
        if (value == QLatin1String("timeout")) {
            loginDownTimesOut = true;
            ok = true;
        } else {
            loginDownTimesOut = false;
            // A service that is down must not answer with success, so 200 is refused. A number
            // also switches off a "timeout" set earlier.
            ok = toInt(value, &loginDownStatus) && loginDownStatus != 200;
        }
    } else if (key == QLatin1String("loginValidity")) {
        ok = toInt(value, &loginValiditySeconds) && loginValiditySeconds >= 1;
    } else if (key == QLatin1String("loginLatencyMs")) {
        ok = toInt(value, &loginLatencyMs) && loginLatencyMs >= 0;
    } else if (key == QLatin1String("pushServers")) {
        ok = toInt(value, &pushServers) && pushServers >= 1 && pushServers <= 65535;
    } else if (key == QLatin1String("connectCapacity")) {
        ok = toDouble(value, &connectCapacity);
    } else if (key == QLatin1String("pushOverload")) {
        ok = value == QLatin1String("refuse") || value == QLatin1String("acceptThenClose");
        pushOverload =
            value == QLatin1String("refuse") ? PushOverload::Refuse : PushOverload::AcceptThenClose;
    } else if (key == QLatin1String("connectLatencyMs")) {
        ok = toInt(value, &connectLatencyMs) && connectLatencyMs >= 0;
    } else if (key == QLatin1String("authLatencyMs")) {
        ok = toInt(value, &authLatencyMs) && authLatencyMs >= 0;
    } else if (key == QLatin1String("loginDown")) {
        ok = toSpans(value, &loginDown);
    } else if (key == QLatin1String("pushDown")) {
        ok = toSpans(value, &pushDown);
    } else if (key == QLatin1String("cdnBrake")) {
        ok = toBrake(value, &cdnBrake);
    } else if (key == QLatin1String("disruption")) {
        ok = toDouble(value, &seconds);
        disruptionMs = secondsToMs(seconds);
    } else if (key == QLatin1String("transport")) {
        ok = value == QLatin1String("tcp") || value == QLatin1String("udp");
        udp = value == QLatin1String("udp");
    } else if (key == QLatin1String("udpRestartStrategy")) {
        int strategy = 0;
        ok = toInt(value, &strategy);
        udpRestartStrategy = strategy;
    } else if (key == QLatin1String("udpRestartFactor")) {
        ok = toInt(value, &udpRestartFactorSeconds) && udpRestartFactorSeconds >= 1;
    } else if (key == QLatin1String("udpReconnectMaxInterval")) {
        // The maximum intervals need no range check here, because the getters pass them through
        // storedMaxInterval, which replaces small values.
        ok = toInt(value, &udpMaxIntervalSeconds);
    } else if (key == QLatin1String("udpSilenceSeconds")) {
        ok = toInt(value, &udpSilenceSeconds) && udpSilenceSeconds >= 1;
    } else if (key == QLatin1String("CldntfyRetryWaitSeconds")) {
        ok = toInt(value, &retryWaitSeconds);
    } else if (key == QLatin1String("tcpReconnectMaxInterval")) {
        ok = toInt(value, &tcpMaxIntervalSeconds);
    } else if (key == QLatin1String("loginReconnectMaxInterval")) {
        ok = toInt(value, &loginMaxIntervalSeconds);
    } else if (key == QLatin1String("cdnReconnectMaxInterval")) {
        ok = toInt(value, &cdnMaxIntervalSeconds);
    } else if (key == QLatin1String("breaker.enable")) {
        ok = toBool(value, &breaker.enable);
    } else if (key == QLatin1String("breaker.maxFailures")) {
        ok = toInt(value, &breaker.maxFailures) && breaker.maxFailures >= 1;
    } else if (key == QLatin1String("breaker.recoveryInterval")) {
        ok = toInt(value, &breaker.recoveryInterval) && breaker.recoveryInterval >= 1;
    } else if (key == QLatin1String("breaker.maxRecoveryInterval")) {
        ok = toInt(value, &breaker.maxRecoveryInterval) && breaker.maxRecoveryInterval >= 1;
    } else if (key == QLatin1String("breaker.halfOpenAttempts")) {
        ok = toInt(value, &breaker.halfOpenAttempts) && breaker.halfOpenAttempts >= 1;
    } else if (key == QLatin1String("breaker.recoverySpread")) {
        ok = toInt(value, &breaker.recoverySpread) && breaker.recoverySpread >= 0 &&
             breaker.recoverySpread <= KRetryStrategy::KCircuitBreakerPolicy::MostSpreadPercent;
    } else {
        if (error) {
            *error = QStringLiteral("unknown key \"%1\"").arg(key);
        }
        // Returning here keeps the message about the unknown key from being replaced by the one
        // for a bad value below.
        return false;
    }
    if (!ok && error) {
        *error = QStringLiteral("bad value \"%1\" for \"%2\"").arg(value, key);
    }
    return ok;
}

bool KStormScenario::load(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // A parse error yields a null document, so broken JSON and a valid array at the top level both
    // end here.
    if (!document.isObject()) {
        if (error) {
            *error = QStringLiteral("not a JSON object: %1").arg(parseError.errorString());
        }
        return false;
    }
    const QJsonObject object = document.object();
    // QJsonObject iterates in key order, not file order, so no key may depend on another being set
    // first. Loading stops at the first error, and the keys before it stay applied.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("breaker") || it.key() == QLatin1String("settings")) {
            const QJsonObject inner = it.value().toObject();
            // Members of "breaker" get the prefix that set expects, so "enable" becomes
            // "breaker.enable"; members of "settings" are passed under their own names.
            const QString prefix =
                it.key() == QLatin1String("breaker") ? QStringLiteral("breaker.") : QString();
            for (auto in = inner.begin(); in != inner.end(); ++in) {
                if (!set(prefix + in.key(), valueText(in.value(), QLatin1Char('-')), error)) {
                    return false;
                }
            }
            continue;
        }
        const QChar separator =
            it.key() == QLatin1String("cdnBrake") ? QLatin1Char(':') : QLatin1Char('-');
        if (!set(it.key(), valueText(it.value(), separator), error)) {
            return false;
        }
    }
    return true;
}

int KStormScenario::loginCapacityPerSecond() const
{
    // A capacity of 20000 with 50000 clients gives 1000 per second. A tiny fleet would round to 0
    // and could never recover, so at least 1 is kept.
    return std::max(1, int(std::llround(loginCapacity * clients / 1e6)));
}

int KStormScenario::connectCapacityPerSecond() const
{
    // Scaled in the same way, but for each push server: 2000 with 50000 clients gives 100.
    return std::max(1, int(std::llround(connectCapacity * clients / 1e6)));
}

int KStormScenario::tcpBaseWaitMs() const
{
    // The multiplication is done in 64 bits so that a large setting is capped at the int limit
    // rather than overflowing before the clamp.
    const qint64 ms =
        std::clamp<qint64>(qint64(retryWaitSeconds) * 1000, KTcpBackoffPolicy::SmallestBaseMs,
                           std::numeric_limits<int>::max());
    return int(ms);
}

qint64 KStormScenario::tcpMaxIntervalMs() const
{
    // The replacement of small values comes first, so a stored 30 s gives 600000 ms. The upper cap
    // takes effect beyond about 24.8 days.
    return std::clamp<qint64>(qint64(storedMaxInterval(tcpMaxIntervalSeconds)) * 1000, 1,
                              std::numeric_limits<int>::max());
}

int KStormScenario::loginMaxMinutes() const
{
    return KLoginRetryPolicy::maxMinutes(storedMaxInterval(loginMaxIntervalSeconds));
}

qint64 KStormScenario::cdnMaxIntervalMs() const
{
    return std::min<qint64>(qint64(storedMaxInterval(cdnMaxIntervalSeconds)) * 1000,
                            std::numeric_limits<int>::max());
}

qint64 KStormScenario::udpMaxIntervalMs() const
{
    return std::clamp<qint64>(qint64(storedMaxInterval(udpMaxIntervalSeconds)) * 1000, 1,
                              std::numeric_limits<int>::max());
}

int KStormScenario::brakeRateAt(qint64 ms) const
{
    // With "0:0,600:100" the rate is 0 at 599999 ms and 100 from 600000 ms on; the last step that
    // has begun decides.
    int rate = 100;
    for (const BrakeStep& step : cdnBrake) {
        if (step.fromMs > ms) {
            break;
        }
        rate = step.rate;
    }
    return rate;
}

qint64 KStormScenario::lastDisturbanceEndMs() const
{
    // summarize starts its search for 99 % online at this time. A brake step counts by its start,
    // even one that lowers the rate, since it has no end of its own.
    qint64 end = 0;
    for (const Span& span : loginDown) {
        end = std::max(end, span.toMs);
    }
    for (const Span& span : pushDown) {
        end = std::max(end, span.toMs);
    }
    for (const BrakeStep& step : cdnBrake) {
        end = std::max(end, step.fromMs);
    }
    // With a spread start, the fleet is not complete until the last client may have started, so
    // the end of that span counts as a disturbance too.
    if (!startOnline) {
        end = std::max(end, startToMs);
    }
    return end;
}

} // namespace stormsim
} // namespace cloud_notify
