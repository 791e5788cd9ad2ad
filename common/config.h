// SPDX-License-Identifier: Apache-2.0
#pragma once

// Configuration lookups. All values live in the host's cloud settings store
// (KLUMCloudSettings). "Read once" getters keep the first value they read for
// the life of the process; the others read the store on every call.

#include "common/fibonacci.h"

#include <QString>
#include <QVariant>
#include <QtGlobal>

namespace cloud_notify {

// --- general lookups -----------------------------------------------------------
// Reads "vevavivodova/key_<businessType>/<key>"; nothing is cached.
QVariant getCloudNotifyConfigInfo(const QString& businessType, const QString& key,
                                  const QVariant& defaultValue);
// Reads "<group with '\' turned into '/'>/<key>" as text.
QString readCloudSetting(const QString& group, const QString& key, const QVariant& defaultValue);
// The longest retry wait when its setting is unset or below 61, in seconds.
constexpr int kDefaultReconnectMaxIntervalSeconds = 600;
// Seconds; below 61 gives kDefaultReconnectMaxIntervalSeconds. One value per
// key, kept from its first read.
int getDefaultReconnectMaxInterval(const QString& key);
// Seconds; below 1 gives 60. One value per key, kept from its first read.
int getReconnectExpiredInterval(const QString& key);

// --- draws and small numbers -------------------------------------------------------
// Hit when a draw modulo `base` is at least base - rate (a base of 0 counts as 1).
bool hitChance(int rate, int base);
bool shouldReportEncryptInfo(bool ok, int* ratio);
bool shouldReportRpcInfo(bool ok, int* ratio);

// --- built-in endpoint defaults (build settings) ------------------------------------
QString defaultPushHost();
quint16 defaultPushPort(); // 10001
QString defaultReportHost();
QString defaultLoginServiceUrl();
QString defaultLoginServiceUrlSecure();
QString defaultCdnUrl();

// --- lookup keys ("vevavivodova/key_/<key>") --------------------------------------
bool udpBizEnabled();        // "udpBiz", false, each call
bool udpConnectionEnabled(); // "udpConnection", true, each call
int udpVersionSwitch();      // "UdpVersionSwitch", 10, each call
QString cldntfyServerList(); // "CldntfyServerList", "<default push host>:10001"
int tcpRetryWaitMs();        // "CldntfyRetryWaitSeconds" x 1000, at least 3000, once
int udpBizPkgIntervalMs();   // "udpBizPkgInterval", 150000, at least 150000
int udpBizPkgMaxTryTimes();  // "udpBizPkgMaxTryTimes", 3, at least 3
int udpBizPkgMaxCache();     // "udpBizPkgMaxCache", 5, at least 5
int infoSample();            // "infoSample", 0, once
int infoSampleLink();        // "infoSampleLink", 0, once
QString sendInfoType();      // "sendInfoType", "realTime", each call
QString reportHost();        // "reportHost", "<default report host>:80/lumv6internet/v2"
// An empty stored value keeps the given default.
QString loginServiceUrlHttps(const QString& defaultUrl);
QString cdnServiceUrl(const QString& defaultUrl);
QString authPubKeyUrl(const QString& defaultUrl);

// --- group "vevavivodova" ---------------------------------------------------------
int encryptInfoOkRatio();            // 1, negative -> 0, once
int encryptInfoFailRatio();          // 1000, negative -> 0, once
bool enableReportEncryptInfo();      // true, once
bool channelSecurityEnabled();       // "enableCloudChannelSecurity", feature-switch default, once
int maxReportTimesForEncryptFail();  // 5000, negative -> 5000, once
int maxReloginTimesForEncryptFail(); // 5, outside 0..29 -> 5, once
// Whether repeated cipher failures may switch a channel to clear text
// ("allowPlainFallback", true), each call.
bool allowPlainFallback();
// How long a delivered push is remembered to hand a repeat of it over no
// more ("deliveredWindowSeconds", 600, 0..86400), and how many are at most
// ("deliveredWindowIds", 8192, 0..8192; 0 remembers none); each call.
int deliveredWindowSeconds();
int deliveredWindowIds();
int heartbeatSwitch();             // "heartbeatswitch", 0, each call
int heartbeatCheckElapseSeconds(); // "heartbeatcheckelpase", 60, at least 30, each call
int heartbeatMaxCheckCount();      // "heartbeatmaxcheckcount", 5, at least 5, each call
// Largest TCP frame body a header may announce ("maxFrameBodyLength", bytes,
// default 16 MiB, at least 1 KiB, larger values saturate at
// kMaxFrameBodyLengthCap), once.
quint32 maxFrameBodyLength();
// The most maxFrameBodyLength() gives, 2 GiB less 128 KiB: a frame of that body
// behind the longest header (a header length field of 65535) is still shorter
// than the largest QByteArray (INT_MAX less 25 bytes), so its length, and the
// receive buffer that collects it, fit an int.
constexpr quint32 kMaxFrameBodyLengthCap = 0x7FFE0000u;
// Largest HTTP answer body read from the login service or the CDN
// ("maxHttpBodyLength", bytes, default 1 MiB, at least 1 KiB), once.
qint64 maxHttpBodyLength();

// --- full paths ---------------------------------------------------------------
bool enableTcpLoginService(); // "vevavivodova/enableTcpLoginService", true, once
int rpcOkRatio();             // "usercenter/rpcokrv" as text, 1, negative -> 0, once
int rpcErrRatio();            // "usercenter/rpcerrrv" as text, 10, negative -> 0, once

} // namespace cloud_notify
