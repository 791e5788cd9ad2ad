/*
 * Layers three sources for the four report parameters: built-in defaults, values stored in the
 * settings, and remote values. ensureFpcInit() first copies the stored values into process-wide
 * variables, then either loads the remote data at once or waits for onFpcCfgInited().
 * loadFpcConfigurationData() checks each remote value on its own, and one that is missing or of
 * the wrong type leaves the current value standing. A changed value goes both to the settings and
 * to the shared variable, which the static getters read.
 */
#include "report/kcloudpushreportsettings.h"

#include "common/log.h"

#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"

#include <QMetaType>

#include <cmath>
#include <limits>

namespace cloud_notify {
namespace {

const QString kGroup = QStringLiteral("vevavivodova");
const QString kHealthReportKey = QStringLiteral("channel_health_status_report");
const QString kReportCycleKey = QStringLiteral("report_cycle");
const QString kFailedProbabilityKey = QStringLiteral("connection_failed_probability");
const QString kSuccessProbabilityKey = QStringLiteral("connection_success_probability");

// Process-wide values, shared by every instance.
bool g_healthReportEnable = true;
// In seconds, so the default cycle is 12 hours.
qint64 g_reportCycle = 43200;
// Both rates are per mille: 1000 is the whole, 10 is one in a hundred.
int g_failedProbability = 1000;
int g_successProbability = 10;

// Truncation toward zero, saturating at the limits of T (a plain conversion of
// an out-of-range double is undefined); NaN gives 0.
template <typename T> T truncated(double value)
{
    // Comparisons with NaN are false, so without this test it would pass both limit checks and
    // reach the cast.
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double lowest = double(std::numeric_limits<T>::min());
    constexpr double highest = double(std::numeric_limits<T>::max());
    if (value <= lowest) {
        return std::numeric_limits<T>::min();
    }
    // The test must include equality: for qint64 the maximum 9223372036854775807 becomes
    // 9223372036854775808 as a double, one more than the type holds, and casting that would be
    // undefined.
    if (value >= highest) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(std::trunc(value));
}

// A usable floating-point number (NaN is not).
bool isDouble(const QVariant& value)
{
    return (value.userType() == QMetaType::Double || value.userType() == QMetaType::Float) &&
           !std::isnan(value.toDouble());
}

} // namespace

KCloudPushReportSettings::KCloudPushReportSettings(QSettings::Scope scope)
    : KLUMCloudSettings(scope)
{
    // The group stays open after construction, so the keys passed to value() and setValue() below
    // are relative to it.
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
    if (m_fpcInited) {
        return;
    }
    m_fpcInited = true;

    // Stored values go in first, because the remote load compares against these variables to
    // decide what to write; they also bridge the time until the remote configuration is ready.
    g_healthReportEnable = value(kHealthReportKey, true).toBool();
    g_reportCycle = truncated<qint64>(value(kReportCycleKey, 43200).toDouble());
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
        // The text must match the slot's signature, after the 1 that Qt's SLOT() macro puts in
        // front; the compiler does not check it.
        fpc->addInitFinishedWatch(this, QStringLiteral("1onFpcCfgInited()"));
    }
}

void KCloudPushReportSettings::onFpcCfgInited()
{
    loadFpcConfigurationData();
}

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
    // Only a real boolean is adopted; a number 1 or the text "true" keeps the current setting.
    if (healthIt != fpcValueMap.constEnd() && healthIt->userType() == QMetaType::Bool) {
        const bool enable = healthIt->toBool();
        if (enable != g_healthReportEnable) {
            setValue(kHealthReportKey, enable);
            g_healthReportEnable = enable;
        }
        CN_DEBUG(QStringLiteral("channel_health_statu_report:%1").arg(enable ? 1 : 0));
    } else {
        CN_DEBUG(QStringLiteral("configuration data value not bool"));
    }

    const auto cycleIt = fpcValueMap.constFind(kReportCycleKey);
    if (cycleIt != fpcValueMap.constEnd() && isDouble(*cycleIt)) {
        // Truncating before comparing keeps fractions from causing writes: with 43200 in force,
        // 43200.7 becomes 43200 and the settings stay untouched.
        const qint64 reportCycle = truncated<qint64>(cycleIt->toDouble());
        if (reportCycle != g_reportCycle) {
            setValue(kReportCycleKey, reportCycle);
            g_reportCycle = reportCycle;
        }
        CN_DEBUG(QStringLiteral("reportCycle:%1").arg(reportCycle));
    } else {
        CN_DEBUG(QStringLiteral("configuration data value not bool"));
    }

    // One variable can serve both rates, since fpccombDoubleValue() writes it only when it returns
    // true.
    double probability = 0;
    if (fpccombDoubleValue(fpcValueMap, kFailedProbabilityKey, &probability)) {
        const int failed = truncated<int>(probability);
        if (failed != g_failedProbability) {
            setValue(kFailedProbabilityKey, failed);
            g_failedProbability = failed;
        }
    }
    if (fpccombDoubleValue(fpcValueMap, kSuccessProbabilityKey, &probability)) {
        const int success = truncated<int>(probability);
        if (success != g_successProbability) {
            setValue(kSuccessProbabilityKey, success);
            g_successProbability = success;
        }
    }
    // Writes changed values out now and not at a later time of QSettings' choosing; the early
    // returns above have changed nothing and skip it.
    sync();
}

bool KCloudPushReportSettings::fpccombDoubleValue(const QVariantMap& map, const QString& key,
                                                  double* value)
{
    if (value == nullptr) {
        return false;
    }
    const auto it = map.constFind(key);
    if (it == map.constEnd() || !isDouble(*it)) {
        CN_DEBUG(QStringLiteral("key: %1 out configuration data value not double value").arg(key));
        return false;
    }
    *value = it->toDouble();
    CN_DEBUG(QStringLiteral("key: %1, value: %2").arg(key).arg(*value));
    return true;
}

} // namespace cloud_notify
