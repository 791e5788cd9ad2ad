// SPDX-License-Identifier: Apache-2.0
#include "report/kcloudpushreportsettings.h"

#include "common/log.h"

#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"

#include <QMetaType>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cloud_notify {
namespace {

// Holds the parameters of the health report in process-wide variables and feeds them from two
// sources. ensureFpcInit() first loads the stored settings, then adopts the remote values, at once
// or through onFpcCfgInited() when the remote configuration becomes ready.
// loadFpcConfigurationData() checks each remote entry by itself and writes a changed one both to
// the settings and to the variable. The numeric helpers below convert variants without overflow,
// so an odd remote number ends at a limit of the target type.
const QString kGroup = QStringLiteral("vevavivodova");
const QString kHealthReportKey = QStringLiteral("channel_health_status_report");
const QString kReportCycleKey = QStringLiteral("report_cycle");
const QString kFailedProbabilityKey = QStringLiteral("connection_failed_probability");
const QString kSuccessProbabilityKey = QStringLiteral("connection_success_probability");

// Process-wide values, shared by every instance.
bool g_healthReportEnable = true;
// In seconds: 43200 is 12 hours.
qint64 g_reportCycle = 43200;
// Rates are out of 1000, so 1000 means 100 percent and the 10 below means 1 percent.
int g_failedProbability = 1000;
int g_successProbability = 10;

// Truncation toward zero, saturating at the limits of T (a plain conversion of
// an out-of-range double is undefined); NaN gives 0.
template <typename T> T truncated(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double lowest = double(std::numeric_limits<T>::min());
    constexpr double highest = double(std::numeric_limits<T>::max());
    if (value <= lowest) {
        return std::numeric_limits<T>::min();
    }
    // For qint64 the limit 2^63-1 has no exact double and rounds up to 2^63, which the type cannot
    // hold. Equality must therefore saturate as well; a plain greater-than test would let 2^63
    // reach the cast.
    if (value >= highest) {
        return std::numeric_limits<T>::max();
    }
    // The value is inside the range here: 10.9 gives 10 and -10.9 gives -10.
    return static_cast<T>(std::trunc(value));
}

// Saturated into T (an integer type).
template <typename T> T saturated(qlonglong value)
{
    return T(std::clamp<qlonglong>(value, qlonglong(std::numeric_limits<T>::min()),
                                   qlonglong(std::numeric_limits<T>::max())));
}

// Unsigned values need their own overload. Passed through qlonglong, 2^64-1 would turn into -1 and
// escape the upper limit.
template <typename T> T saturated(qulonglong value)
{
    return value > qulonglong(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                             : T(value);
}

bool isFloatingPoint(const QVariant& value)
{
    return value.userType() == QMetaType::Double || value.userType() == QMetaType::Float;
}

bool isSignedInteger(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return true;
    default:
        return false;
    }
}

bool isUnsignedInteger(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// A usable number: the remote configuration hands whole JSON numbers over as
// integers and the others as doubles. NaN is no number; booleans, texts and
// the rest are none either.
bool isNumber(const QVariant& value)
{
    // Infinity counts as a number here; numberAs() then saturates it to a limit of its type.
    if (isFloatingPoint(value)) {
        return !std::isnan(value.toDouble());
    }
    return isSignedInteger(value) || isUnsignedInteger(value);
}

// The number as T, fractions truncated toward zero, out-of-range values
// saturated. Integers are taken exactly, not through a double.
template <typename T> T numberAs(const QVariant& value)
{
    if (isSignedInteger(value)) {
        return saturated<T>(value.toLongLong());
    }
    if (isUnsignedInteger(value)) {
        return saturated<T>(value.toULongLong());
    }
    return truncated<T>(value.toDouble());
}

} // namespace

KCloudPushReportSettings::KCloudPushReportSettings(QSettings::Scope scope)
    : KLUMCloudSettings(scope)
{
    // The group stays open for the lifetime of the object, so the plain keys used in value() and
    // setValue() below all lie inside it.
    beginGroup(kGroup);
}

KCloudPushReportSettings::~KCloudPushReportSettings() = default;

bool KCloudPushReportSettings::isChannelHealthStatuReportEnable()
{
    return g_healthReportEnable;
}

qint64 KCloudPushReportSettings::reportCycle()
{
    return g_reportCycle;
}

int KCloudPushReportSettings::connectionFailedProbability()
{
    return g_failedProbability;
}

int KCloudPushReportSettings::connectionSuccessProbability()
{
    return g_successProbability;
}

void KCloudPushReportSettings::ensureFpcInit()
{
    // Guards against loading twice and against registering the init watch twice on the same
    // object. The flag belongs to the object while the loaded values are shared, so another
    // instance loads them again.
    if (m_fpcInited) {
        return;
    }
    m_fpcInited = true;

    // The stored values come first, so they are in force even when the remote configuration is
    // absent, late or incomplete.
    g_healthReportEnable = value(kHealthReportKey, true).toBool();
    // Stored as a number or as its text (a whole one is taken exactly, one
    // with a fraction is truncated).
    const QVariant storedCycle = value(kReportCycleKey, 43200);
    // Settings files may return numbers as text, which isNumber() rejects. The text "3600" parses
    // as a whole number and is used as it is; "3600.5" fails that parse and reaches 3600 through
    // the double.
    bool whole = false;
    const qlonglong wholeCycle = storedCycle.toString().toLongLong(&whole);
    g_reportCycle = isNumber(storedCycle) ? numberAs<qint64>(storedCycle)
                    : whole               ? wholeCycle
                                          : truncated<qint64>(storedCycle.toDouble());
    g_failedProbability = value(kFailedProbabilityKey, 1000).toInt();
    g_successProbability = value(kSuccessProbabilityKey, 10).toInt();

    KFpccomb* fpc = KFpccomb::getInstance();
    if (!fpc) {
        CN_INFO(QStringLiteral("KFpccomb::getInstance null"));
        return;
    }
    if (fpc->hasInitFinished()) {
        CN_INFO(QStringLiteral("fpccomb has inited"));
        loadFpcConfigurationData();
    } else {
        CN_INFO(QStringLiteral("wait for fpccomb inited"));
        // The text is a slot signature with the leading code of Qt's SLOT() macro. It must match
        // onFpcCfgInited() exactly, and the compiler does not check it.
        fpc->addInitFinishedWatch(this, QStringLiteral("1onFpcCfgInited()"));
    }
}

void KCloudPushReportSettings::onFpcCfgInited()
{
    loadFpcConfigurationData();
}

// Works through the remote entries one by one: a missing or mistyped entry leaves its current
// value in force and does not stop the ones after it. Only a missing configuration, node or value
// map ends the method early.
void KCloudPushReportSettings::loadFpcConfigurationData()
{
    CN_DEBUG(QStringLiteral("load fpc start"));
    KFpccomb* instance = KFpccomb::getInstance();
    if (instance == nullptr) {
        CN_DEBUG(QStringLiteral("instance == nullptr"));
        return;
    }
    const QSharedPointer<KFpccombData> fpcConfigurationData = instance->getData(FpcItem);
    if (fpcConfigurationData == nullptr) {
        CN_DEBUG(QStringLiteral("fpcConfigurationData == nullptr"));
        return;
    }
    if (fpcConfigurationData->childsData.isEmpty()) {
        CN_DEBUG(QStringLiteral("fpcValueMap is empty"));
        return;
    }
    const QSharedPointer<KFpccombNode> node = fpcConfigurationData->childsData.first();
    if (!node) {
        CN_DEBUG(QStringLiteral("childsData[0] is empty"));
        return;
    }
    const QVariantMap& fpcValueMap = node->valueMap;
    if (fpcValueMap.isEmpty()) {
        CN_DEBUG(QStringLiteral("fpcValueMap is empty"));
        return;
    }

    const auto healthIt = fpcValueMap.constFind(kHealthReportKey);
    // The type must be exactly boolean. A remote 1 or the text "true" is ignored and the current
    // switch stays.
    if (healthIt != fpcValueMap.constEnd() && healthIt->userType() == QMetaType::Bool) {
        const bool enable = healthIt->toBool();
        // Comparing first keeps an unchanged remote value from being written to the settings
        // again.
        if (enable != g_healthReportEnable) {
            setValue(kHealthReportKey, enable);
            g_healthReportEnable = enable;
        }
        CN_DEBUG(QStringLiteral("channel_health_statu_report:%1").arg(enable ? 1 : 0));
    } else {
        CN_DEBUG(QStringLiteral("configuration data value not bool"));
    }

    const auto cycleIt = fpcValueMap.constFind(kReportCycleKey);
    if (cycleIt != fpcValueMap.constEnd() && isNumber(*cycleIt)) {
        const qint64 reportCycle = numberAs<qint64>(*cycleIt);
        if (reportCycle != g_reportCycle) {
            setValue(kReportCycleKey, reportCycle);
            g_reportCycle = reportCycle;
        }
        CN_DEBUG(QStringLiteral("reportCycle:%1").arg(reportCycle));
    } else {
        // KEPT: the same text as for the switch; log readers search for it.
        CN_DEBUG(QStringLiteral("configuration data value not bool"));
    }

    // Shared by both lookups below. A failed lookup leaves it untouched, so it is used only when
    // the call returned true.
    int probability = 0;
    if (fpccombIntValue(fpcValueMap, kFailedProbabilityKey, &probability)) {
        if (probability != g_failedProbability) {
            setValue(kFailedProbabilityKey, probability);
            g_failedProbability = probability;
        }
    }
    if (fpccombIntValue(fpcValueMap, kSuccessProbabilityKey, &probability)) {
        if (probability != g_successProbability) {
            setValue(kSuccessProbabilityKey, probability);
            g_successProbability = probability;
        }
    }
    // Flushes the changed values to storage now, so that a later process finds them even if this
    // one ends abruptly.
    sync();
}

// Leaves the output untouched when it returns false, so a caller can preset a default. Integers
// beyond 2^53 may lose their last digits in the double.
bool KCloudPushReportSettings::fpccombDoubleValue(const QVariantMap& map, const QString& key,
                                                  double* value)
{
    if (value == nullptr) {
        return false;
    }
    const auto it = map.constFind(key);
    if (it == map.constEnd() || !isNumber(*it)) {
        // KEPT: "not double value" for anything that is no number, integers
        // being taken; log readers search for this text.
        CN_DEBUG(QStringLiteral("key: %1 out configuration data value not double value").arg(key));
        return false;
    }
    *value = it->toDouble();
    CN_DEBUG(QStringLiteral("key: %1, value: %2").arg(key).arg(*value));
    return true;
}

// Like fpccombDoubleValue(), but converts with numberAs(): 10.9 becomes 10 and 3000000000 becomes
// 2147483647. The output is untouched on failure.
bool KCloudPushReportSettings::fpccombIntValue(const QVariantMap& map, const QString& key,
                                               int* value)
{
    if (value == nullptr) {
        return false;
    }
    const auto it = map.constFind(key);
    if (it == map.constEnd() || !isNumber(*it)) {
        CN_DEBUG(QStringLiteral("key: %1 out configuration data value not double value").arg(key));
        return false;
    }
    *value = numberAs<int>(*it);
    CN_DEBUG(QStringLiteral("key: %1, value: %2").arg(key).arg(*value));
    return true;
}

} // namespace cloud_notify
