// SPDX-License-Identifier: Apache-2.0
#include "manager/channelsettingsreader.h"

#include "common/config.h"
#include "manager/tcplimits.h"

namespace cloud_notify {

ChannelSettings readChannelSettings()
{
    ChannelSettings settings;
    settings.frameFormat = protocol::frameFormatFor(channelSecurityEnabled());

    TcpLimits& tcp = settings.tcp;
    tcp.maxUnsentBytes = tcpMaxUnsentBytes();
    tcp.unsentStallTimeoutMs = tcpUnsentStallTimeoutMs();
    tcp.readBufferSize = tcpReadBufferSize();
    tcp.keepAlive = tcpKeepAliveSettings();
    tcp.maxOutOfStepErrors = tcpMaxOutOfStepErrors();
    tcp.retryWaitMs = tcpRetryWaitMs();
    tcp.reconnectMaxIntervalSeconds =
        getDefaultReconnectMaxInterval(QStringLiteral("tcpReconnectMaxInterval"));
    tcp.useLoginService = enableTcpLoginService();

    UdpSendLimits& udp = settings.udp;
    udp.bizPkgIntervalMs = udpBizPkgIntervalMs();
    udp.bizPkgMaxTryTimes = udpBizPkgMaxTryTimes();
    udp.bizPkgMaxCache = udpBizPkgMaxCache();
    udp.reconnectMaxIntervalSeconds =
        getDefaultReconnectMaxInterval(QStringLiteral("udpReconnectMaxInterval"));

    settings.tcpServerList = cldntfyServerList();
    settings.udpConnectionEnabled = udpConnectionEnabled();
    settings.udpVersionSwitch = udpVersionSwitch();

    settings.heartbeatSwitch = heartbeatSwitch();
    settings.heartbeatCheckElapseSeconds = heartbeatCheckElapseSeconds();
    settings.heartbeatMaxCheckCount = heartbeatMaxCheckCount();

    settings.maxReportTimesForEncryptFail = maxReportTimesForEncryptFail();
    settings.maxReloginTimesForEncryptFail = maxReloginTimesForEncryptFail();
    settings.allowPlainFallback = allowPlainFallback();
    settings.reportEncryptInfo = enableReportEncryptInfo();
    settings.encryptInfoOkRatio = encryptInfoOkRatio();
    settings.encryptInfoFailRatio = encryptInfoFailRatio();

    settings.deliveredWindowSeconds = deliveredWindowSeconds();
    settings.deliveredWindowIds = deliveredWindowIds();

    settings.tcpReconnectExpiredIntervalSeconds =
        getReconnectExpiredInterval(QStringLiteral("tcpReconnectExpiredInterval"));
    settings.udpReconnectExpiredIntervalSeconds =
        getReconnectExpiredInterval(QStringLiteral("udpReconnectExpiredInterval"));
    return settings;
}

} // namespace cloud_notify
