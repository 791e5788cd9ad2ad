// SPDX-License-Identifier: Apache-2.0
#pragma once

// The parameters of the channel health report: whether it runs, its cycle and
// the sampling rates of its connection records. They come from the remote
// configuration (item 8809) and are kept in the cloud settings (group
// "vevavivodova"), so that a value received once stays in force in later
// processes before the remote configuration is ready. The values are shared
// by all instances; the built-in defaults apply until ensureFpcInit() has run.

#include "host/klumcloudsettings.h"

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

namespace cloud_notify {

class KCloudPushReportSettings : public KLUMCloudSettings
{
    Q_OBJECT
public:
    static constexpr qint64 FpcItem = 8809;

    explicit KCloudPushReportSettings(QSettings::Scope scope = QSettings::UserScope);
    ~KCloudPushReportSettings() override;

    // Once per object: loads the stored values and adopts the remote ones as
    // soon as the remote configuration is ready.
    void ensureFpcInit();

    static bool isChannelHealthStatuReportEnable(); // "channel_health_status_report", true
    static qint64 reportCycle();                    // "report_cycle", seconds, 43200
    static int connectionFailedProbability();       // per mille, 1000
    static int connectionSuccessProbability();      // per mille, 10

    void loadFpcConfigurationData();
    // The value of `key` in `map` as a double; false when `value` is null or
    // the key is missing or not a number (an integer or a floating-point
    // number: the remote configuration gives whole JSON numbers as integers).
    static bool fpccombDoubleValue(const QVariantMap& map, const QString& key, double* value);
    // The same as an int: fractions truncated toward zero, values beyond an
    // int saturated, integers taken exactly.
    static bool fpccombIntValue(const QVariantMap& map, const QString& key, int* value);

public slots:
    void onFpcCfgInited();

private:
    bool m_fpcInited = false;
};

} // namespace cloud_notify
