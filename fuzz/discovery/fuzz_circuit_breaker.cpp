// SPDX-License-Identifier: Apache-2.0
// The circuit breaker's remote configuration (group 60, item 65915), as the
// host's remote configuration service loads it from a "fpccomb.json" file:
// the input is that file.
//
// The breaker takes "enable" when it is a boolean and, while enabled, each
// number of the first node truncated to an int (saturated at the limits of
// int); anything missing or of another type, and a negative interval, keeps
// the default. A breaker made
// before the file was loaded and updated through its watch ends with the same
// settings (when the file names the item once). Whatever the settings, every
// recovery delay is a usable timer interval, every wait lies within the spread
// around it, and the states follow the
// answers: Open after enough 429 answers, HalfOpen after a recovery, Closed
// after a 200 that completes the half-open trials or a reset.

#include "fuzz/isolatedhost.h"

#include "discovery/kcircuitbreaker.h"

#include "host/kcoreapplication.h"
#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>
#include <random>

using cloud_notify::fuzz::check;
using cloud_notify::KRetryStrategy::KCircuitBreaker;

namespace {

constexpr qint64 kGroup = 60;
constexpr qint64 kItem = 65915;

struct Settings
{
    bool enable = false;
    int maxFailures = 2;
    int recoveryInterval = 600000;
    int maxRecoveryInterval = 1800000;
    int halfOpenAttempts = 1;
    int recoverySpread = 25;
};

Settings settingsOf(const KCircuitBreaker& breaker)
{
    return {breaker.isEnabled(),           breaker.maxFailures(),      breaker.recoveryInterval(),
            breaker.maxRecoveryInterval(), breaker.halfOpenAttempts(), breaker.recoverySpread()};
}

bool operator==(const Settings& a, const Settings& b)
{
    return a.enable == b.enable && a.maxFailures == b.maxFailures &&
           a.recoveryInterval == b.recoveryInterval &&
           a.maxRecoveryInterval == b.maxRecoveryInterval &&
           a.halfOpenAttempts == b.halfOpenAttempts && a.recoverySpread == b.recoverySpread;
}

// The file's number, truncated and saturated into [lowest, highest];
// `current` when absent or not a number.
int number(const QJsonObject& config, const char* key, int current, int lowest, int highest)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (!value.isDouble()) {
        return current;
    }
    const double d = std::trunc(value.toDouble());
    if (std::isnan(d)) {
        return current;
    }
    if (d <= double(lowest)) {
        return lowest;
    }
    if (d >= double(highest)) {
        return highest;
    }
    return int(d);
}

constexpr int kMostCount = std::numeric_limits<int>::max();

Settings expectedSettings(const KFpccomb& fpccomb)
{
    Settings settings;
    const QSharedPointer<KFpccombData> data = fpccomb.getData(kGroup, kItem);
    if (!data || data->childsData.isEmpty() || !data->childsData.first()) {
        return settings;
    }
    const QJsonObject config = QJsonObject::fromVariantMap(data->childsData.first()->valueMap);
    const QJsonValue enable = config.value(QStringLiteral("enable"));
    settings.enable = enable.isBool() && enable.toBool();
    if (settings.enable) {
        // Counts from 1, waits from a second to the longest timer interval.
        settings.maxFailures = number(config, "maxFailures", settings.maxFailures, 1, kMostCount);
        settings.recoveryInterval =
            number(config, "recoveryInterval", settings.recoveryInterval,
                   KCircuitBreaker::kShortestDelay, KCircuitBreaker::kLongestDelay);
        settings.maxRecoveryInterval =
            number(config, "maxRecoveryInterval", settings.maxRecoveryInterval,
                   KCircuitBreaker::kShortestDelay, KCircuitBreaker::kLongestDelay);
        settings.halfOpenAttempts =
            number(config, "halfOpenAttempts", settings.halfOpenAttempts, 1, kMostCount);
        settings.recoverySpread = number(config, "recoverySpread", settings.recoverySpread, 0, 90);
    }
    return settings;
}

void checkState(const KCircuitBreaker& breaker)
{
    const int state = breaker.state();
    check(state == KCircuitBreaker::Closed || state == KCircuitBreaker::Open ||
              state == KCircuitBreaker::HalfOpen,
          "no state");
    check(breaker.isOpen() == (breaker.isEnabled() && state == KCircuitBreaker::Open),
          "isOpen() does not match the state");
    check(breaker.openCount() >= 0, "negative opening count");
    const int delay = breaker.recoveryDelay();
    check(delay >= KCircuitBreaker::kShortestDelay, "a recovery delay under a second");
    if (breaker.openCount() == 0) {
        check(delay == breaker.recoveryInterval(), "the first delay is not the interval");
    } else {
        check(delay <= breaker.maxRecoveryInterval(), "a delay over its cap");
    }
    // The wait drawn around the delay: within the spread, a usable interval.
    std::mt19937 engine{static_cast<std::mt19937::result_type>(delay)};
    const int wait = breaker.recoveryWait(engine);
    const qint64 part = qint64(delay) * breaker.recoverySpread() / 100;
    check(wait >= KCircuitBreaker::kShortestDelay, "a recovery wait under a second");
    check(qint64(wait) >= qint64(delay) - part && qint64(wait) <= qint64(delay) + part,
          "a recovery wait beyond its spread");
}

// A run of answers: 429s up to the opening, a recovery, 200s through the
// half-open trials, and a reset.
void drive(KCircuitBreaker& breaker)
{
    breaker.reset();
    checkState(breaker);
    check(breaker.state() == KCircuitBreaker::Closed && breaker.openCount() == 0, "reset() kept");
    breaker.recordHttpCode(200);
    check(breaker.state() == KCircuitBreaker::Closed, "a 200 opened");
    breaker.onRecovery();
    check(breaker.state() == KCircuitBreaker::Closed, "a recovery while closed");
    const int needed = qBound(1, breaker.maxFailures(), 4);
    for (int i = 1; i <= needed + 1; ++i) {
        breaker.recordHttpCode(429);
        checkState(breaker);
        if (i >= breaker.maxFailures()) {
            check(breaker.state() == KCircuitBreaker::Open, "enough 429s did not open");
            check(breaker.openCount() == i - qMax(1, breaker.maxFailures()) + 1,
                  "wrong opening count");
        }
    }
    if (breaker.state() != KCircuitBreaker::Open) {
        return;
    }
    breaker.recordHttpCode(503);
    check(breaker.state() == KCircuitBreaker::Open, "another answer closed");
    breaker.onRecovery();
    check(breaker.state() == KCircuitBreaker::HalfOpen, "a recovery did not half-open");
    checkState(breaker);
    const int trials = qBound(1, breaker.halfOpenAttempts(), 4);
    for (int i = 1; i <= trials; ++i) {
        breaker.recordHttpCode(200);
        checkState(breaker);
        const bool done = i >= breaker.halfOpenAttempts();
        check(breaker.state() == (done ? KCircuitBreaker::Closed : KCircuitBreaker::HalfOpen),
              "the half-open trials went wrong");
    }
    breaker.reset();
    checkState(breaker);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KCoreApplication* app = cloud_notify::fuzz::setUpHost();
    const QByteArray bytes = cloud_notify::fuzz::inputBytes(data, size);
    const cloud_notify::fuzz::LeakAllowance qtJsonLeaks(
        cloud_notify::fuzz::mayRepeatJsonKeys(bytes));
    const QString path = cloud_notify::fuzz::inputFile(QStringLiteral("fpccomb.json"), bytes);

    int entries = 0;
    for (const auto& entry : cloud_notify::fuzz::fpccombEntries(
             QJsonDocument::fromJson(bytes).object(), KFpccomb::NoItem)) {
        entries += entry.first == qMakePair(kGroup, kItem) ? 1 : 0;
    }

    {
        // Made first, then updated by the file.
        KFpccomb fpccomb;
        fpccomb.setInitFinished();
        app->setFpccomb(&fpccomb);
        KCircuitBreaker early;
        check(settingsOf(early) == Settings(), "defaults without a configuration");
        fpccomb.loadFile(path);
        const Settings expected = expectedSettings(fpccomb);

        // Made after the file was loaded.
        KCircuitBreaker breaker;
        check(settingsOf(breaker) == expected, "the settings differ from the file's");
        if (entries <= 1) {
            check(settingsOf(early) == expected, "an update gave other settings");
        }
        checkState(breaker);
        drive(breaker);
        check(settingsOf(breaker) == expected, "answers changed the settings");
    }
    app->restoreDefaultServices();
    cloud_notify::fuzz::runPostedEvents();
    return 0;
}
