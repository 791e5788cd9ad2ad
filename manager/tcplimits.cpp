// SPDX-License-Identifier: Apache-2.0
#include "manager/tcplimits.h"

#include "common/log.h"
#include "host/klumcloudsettings.h"
#include "protocol/message.h"

#include <QString>
#include <QVariant>

#include <algorithm>

namespace cloud_notify {

namespace {

// The value of `key` in the group "vevavivodova": the default when it is not
// a number, else saturated into [minimum, maximum].
qint64 boundedSetting(const QString& key, qint64 defaultValue, qint64 minimum, qint64 maximum)
{
    KLUMCloudSettings settings;
    settings.beginGroup(QStringLiteral("vevavivodova"));
    bool ok = false;
    const qint64 stored = settings.value(key, defaultValue).toLongLong(&ok);
    const qint64 value = ok ? std::clamp(stored, minimum, maximum) : defaultValue;
    CN_INFO(key % QStringLiteral("=") % QString::number(value));
    return value;
}

} // namespace

qint64 tcpMaxUnsentBytes()
{
    static const qint64 value =
        boundedSetting(QStringLiteral("maxUnsentBytes"), 1024 * 1024, 4 * 1024, 64 * 1024 * 1024);
    return value;
}

int tcpUnsentStallTimeoutMs()
{
    static const int value =
        int(boundedSetting(QStringLiteral("unsentStallTimeout"), 30, 1, 3600) * 1000);
    return value;
}

qint64 tcpReadBufferSize()
{
    static const qint64 value =
        boundedSetting(QStringLiteral("readBufferSize"), 256 * 1024,
                       protocol::Message::kSecureHeaderLength, 64 * 1024 * 1024);
    return value;
}

TcpKeepAliveSettings tcpKeepAliveSettings()
{
    TcpKeepAliveSettings keepAlive;
    keepAlive.idleSeconds =
        int(boundedSetting(QStringLiteral("tcpKeepAliveIdle"), keepAlive.idleSeconds, 1, 32767));
    keepAlive.intervalSeconds = int(boundedSetting(QStringLiteral("tcpKeepAliveInterval"),
                                                   keepAlive.intervalSeconds, 1, 32767));
    keepAlive.probeCount =
        int(boundedSetting(QStringLiteral("tcpKeepAliveCount"), keepAlive.probeCount, 0, 127));
    keepAlive.userTimeoutMs =
        int(boundedSetting(QStringLiteral("tcpUserTimeout"), 0, 0, 86400) * 1000);
    return keepAlive;
}

int tcpMaxOutOfStepErrors()
{
    static const int value = int(boundedSetting(QStringLiteral("maxOutOfStepErrors"), 3, 2, 1000));
    return value;
}

} // namespace cloud_notify
