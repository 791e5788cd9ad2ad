// SPDX-License-Identifier: Apache-2.0
#include "testsettings.h"

#include "host/klumcloudsettings.h"

namespace cloud_notify::test {

Setting debugLogLevel()
{
    return {QStringLiteral("usercenter/velalog/nvo_log_level"), QStringLiteral("8")};
}

void writeSetting(const QString& path, const QVariant& value)
{
    KLUMCloudSettings settings;
    if (value.isValid()) {
        settings.setValue(path, value);
    } else {
        settings.remove(path);
    }
    settings.sync();
}

void writeSetting(const Setting& setting)
{
    writeSetting(setting.first, setting.second);
}

int storedInt(const QString& path, int defaultValue)
{
    KLUMCloudSettings settings;
    bool ok = false;
    // toInt() reports failure through ok, so text such as "abc" gives defaultValue while a stored
    // 0 stays 0.
    const int value = settings.value(path).toInt(&ok);
    return ok ? value : defaultValue;
}

bool storedBool(const QString& path, bool defaultValue)
{
    KLUMCloudSettings settings;
    return settings.value(path, defaultValue).toBool();
}

} // namespace cloud_notify::test
