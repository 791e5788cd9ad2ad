// SPDX-License-Identifier: Apache-2.0
// The channel health report's remote configuration (item 8809), as the host's
// remote configuration service loads it from a "fpccomb.json" file: the input
// is that file. A fresh settings object adopts it through ensureFpcInit(),
// once with the configuration ready and once waiting for it.
//
// The report takes "channel_health_status_report" when it is a boolean and
// the three numbers when they are numbers (whole JSON numbers arrive as
// integers, the others as doubles), fractions truncated toward zero, all
// saturated at the limits of their type; anything else keeps the default.
// Values that differ from the defaults are stored, and only those, so that a
// later process without remote data starts from the same values.

#include "fuzz/isolatedhost.h"

#include "report/kcloudpushreportsettings.h"

#include "host/kcoreapplication.h"
#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"
#include "host/klumcloudsettings.h"

#include <QMetaType>
#include <QVariant>

#include <cmath>
#include <limits>

using cloud_notify::KCloudPushReportSettings;
using cloud_notify::fuzz::check;

namespace {

const QString kGroup = QStringLiteral("vevavivodova");
const QString kSwitch = QStringLiteral("channel_health_status_report");
const QString kCycle = QStringLiteral("report_cycle");
const QString kFailed = QStringLiteral("connection_failed_probability");
const QString kSuccess = QStringLiteral("connection_success_probability");

struct Values
{
    bool enable = true;
    qint64 cycle = 43200;
    int failed = 1000;
    int success = 10;
};

bool operator==(const Values& a, const Values& b)
{
    return a.enable == b.enable && a.cycle == b.cycle && a.failed == b.failed &&
           a.success == b.success;
}

Values current()
{
    return {KCloudPushReportSettings::isChannelHealthStatuReportEnable(),
            KCloudPushReportSettings::reportCycle(),
            KCloudPushReportSettings::connectionFailedProbability(),
            KCloudPushReportSettings::connectionSuccessProbability()};
}

template <typename T> T saturated(double value)
{
    const double d = std::trunc(value);
    if (d <= double(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (d >= double(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return T(d);
}

bool isInteger(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

bool isNumber(const QVariant& value)
{
    return isInteger(value) ||
           ((value.userType() == QMetaType::Double || value.userType() == QMetaType::Float) &&
            !std::isnan(value.toDouble()));
}

// An integer is taken exactly, a double through truncation.
template <typename T> T numberAs(const QVariant& value)
{
    if (value.userType() == QMetaType::ULongLong || value.userType() == QMetaType::UInt) {
        const qulonglong number = value.toULongLong();
        return number > qulonglong(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                                  : T(number);
    }
    if (isInteger(value)) {
        const qlonglong number = value.toLongLong();
        if (number < qlonglong(std::numeric_limits<T>::min())) {
            return std::numeric_limits<T>::min();
        }
        if (number > qlonglong(std::numeric_limits<T>::max())) {
            return std::numeric_limits<T>::max();
        }
        return T(number);
    }
    return saturated<T>(value.toDouble());
}

Values expectedValues(const KFpccomb& fpccomb)
{
    Values values;
    const QSharedPointer<KFpccombData> data = fpccomb.getData(KCloudPushReportSettings::FpcItem);
    if (!data || data->childsData.isEmpty() || !data->childsData.first()) {
        return values;
    }
    const QVariantMap& map = data->childsData.first()->valueMap;
    const QVariant enable = map.value(kSwitch);
    if (enable.userType() == QMetaType::Bool) {
        values.enable = enable.toBool();
    }
    if (isNumber(map.value(kCycle))) {
        values.cycle = numberAs<qint64>(map.value(kCycle));
    }
    if (isNumber(map.value(kFailed))) {
        values.failed = numberAs<int>(map.value(kFailed));
    }
    if (isNumber(map.value(kSuccess))) {
        values.success = numberAs<int>(map.value(kSuccess));
    }

    // The report's own reading of a number agrees.
    for (const QString& key : {kCycle, kFailed, kSuccess}) {
        double value = -1;
        const bool found = KCloudPushReportSettings::fpccombDoubleValue(map, key, &value);
        check(found == isNumber(map.value(key)), "fpccombDoubleValue() misjudges a value");
        check(!found || value == map.value(key).toDouble(), "fpccombDoubleValue() is off");
        check(!KCloudPushReportSettings::fpccombDoubleValue(map, key, nullptr),
              "fpccombDoubleValue() without a target");
        int whole = -1;
        const bool foundWhole = KCloudPushReportSettings::fpccombIntValue(map, key, &whole);
        check(foundWhole == isNumber(map.value(key)), "fpccombIntValue() misjudges a value");
        check(!foundWhole || whole == numberAs<int>(map.value(key)), "fpccombIntValue() is off");
    }
    return values;
}

void checkStored(const Values& values)
{
    KLUMCloudSettings settings;
    settings.beginGroup(kGroup);
    const Values defaults;
    check(settings.contains(kSwitch) == (values.enable != defaults.enable) &&
              settings.contains(kCycle) == (values.cycle != defaults.cycle) &&
              settings.contains(kFailed) == (values.failed != defaults.failed) &&
              settings.contains(kSuccess) == (values.success != defaults.success),
          "stored values are not the changed ones");
    check(settings.value(kSwitch, defaults.enable).toBool() == values.enable &&
              settings.value(kCycle, defaults.cycle).toLongLong() == values.cycle &&
              settings.value(kFailed, defaults.failed).toInt() == values.failed &&
              settings.value(kSuccess, defaults.success).toInt() == values.success,
          "stored values differ");
}

void load()
{
    KCloudPushReportSettings settings;
    settings.ensureFpcInit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KCoreApplication* app = cloud_notify::fuzz::setUpHost();
    const QByteArray bytes = cloud_notify::fuzz::inputBytes(data, size);
    const cloud_notify::fuzz::LeakAllowance qtJsonLeaks(
        cloud_notify::fuzz::mayRepeatJsonKeys(bytes));
    const QString path = cloud_notify::fuzz::inputFile(QStringLiteral("fpccomb.json"), bytes);
    {
        KLUMCloudSettings settings;
        settings.remove(kGroup);
    }

    Values expected;
    {
        // The remote configuration is ready.
        KFpccomb fpccomb;
        fpccomb.loadFile(path);
        fpccomb.setInitFinished();
        app->setFpccomb(&fpccomb);
        expected = expectedValues(fpccomb);
        load();
        check(current() == expected, "the values differ from the file's");
        checkStored(expected);
    }
    {
        // A later process without remote data.
        KFpccomb fpccomb;
        fpccomb.setInitFinished();
        app->setFpccomb(&fpccomb);
        load();
        check(current() == expected, "the stored values were not taken");
    }
    {
        // A later process whose remote configuration arrives afterwards.
        KFpccomb fpccomb;
        app->setFpccomb(&fpccomb);
        KCloudPushReportSettings settings;
        settings.ensureFpcInit();
        check(current() == expected, "the stored values were not taken first");
        fpccomb.loadFile(path);
        fpccomb.setInitFinished();
        check(current() == expected, "the same file later gave other values");
        checkStored(expected);
    }
    app->restoreDefaultServices();
    cloud_notify::fuzz::runPostedEvents();
    return 0;
}
