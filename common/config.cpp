// SPDX-License-Identifier: Apache-2.0
#include "common/config.h"

#include "common/log.h"

#include "host/featsw.h"
#include "host/kdomainmgr.h"
#include "host/khostservices.h"
#include "host/klumcloudsettings.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QTime>

#include <algorithm>
#include <limits>
#include <random>

namespace cloud_notify {
namespace {

const QString kGroup = QStringLiteral("vevavivodova");

QVariant groupValue(const QString& key, const QVariant& defaultValue)
{
    // The settings object lives for this one call, so the group opened on it cannot leak into
    // another read and needs no matching close.
    KLUMCloudSettings settings;
    settings.beginGroup(kGroup);
    return settings.value(key, defaultValue);
}

QVariant lookup(const QString& key, const QVariant& defaultValue)
{
    return getCloudNotifyConfigInfo(QString(), key, defaultValue);
}

// Raises a low value to the minimum instead of going back to the default. For
// heartbeatCheckElapseSeconds() a stored 10 gives 30, while a missing key gives 60.
int atLeast(int value, int minimum)
{
    return value < minimum ? minimum : value;
}

int nonNegative(int value)
{
    return value < 0 ? 0 : value;
}

// One kept value per key, for the interval getters.
int keptInterval(QHash<QString, int>& kept, QMutex& mutex, const QString& key, int defaultValue,
                 int minimum)
{
    // Held across the store read as well, so two threads asking for the same new key cannot both
    // read it and end up with different values.
    QMutexLocker lock(&mutex);
    auto it = kept.constFind(key);
    if (it == kept.constEnd()) {
        int value = lookup(key, defaultValue).toInt();
        // A value that is too small is replaced by the default, not raised to the minimum: with
        // 600 and 61, a stored 60 becomes 600 while 61 stays. Text that is not a number converts
        // to 0 and takes the same way. The corrected value is the one kept, so the check runs once
        // per key.
        if (value < minimum) {
            value = defaultValue;
        }
        it = kept.insert(key, value);
    }
    return it.value();
}

bool channelSecurityDefault()
{
    if (featsw::support("CloudChannelSecurity")) {
        return true;
    }
    KHostServices* services = KHostServices::instance();
    KDomainMgr* domainMgr = services ? services->getDomainMgr() : nullptr;
    if ((domainMgr && domainMgr->isIntranet()) || featsw::support("IntranetVersion")) {
        return false;
    }
    return true;
}

} // namespace

QVariant getCloudNotifyConfigInfo(const QString& businessType, const QString& key,
                                  const QVariant& defaultValue)
{
    CN_DEBUG(CN_ITEM(businessType) % QStringLiteral(", ") % CN_ITEM(key));
    // The key is appended after arg() has run, so a percent sign inside the key is never taken for
    // a placeholder.
    const QString path = QStringLiteral("vevavivodova/key_%1/").arg(businessType) + key;
    KLUMCloudSettings settings;
    const QVariant ret = settings.value(path, defaultValue);
    CN_DEBUG(CN_ITEM(ret.toString()));
    return ret;
}

QString readCloudSetting(const QString& group, const QString& key, const QVariant& defaultValue)
{
    QString path = group;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    path += QLatin1Char('/') + key;
    KLUMCloudSettings settings;
    return settings.value(path, defaultValue).toString();
}

int getDefaultReconnectMaxInterval(const QString& key)
{
    static QHash<QString, int> kept;
    static QMutex mutex;
    const int interval = keptInterval(kept, mutex, key, kDefaultReconnectMaxIntervalSeconds, 61);
    CN_DEBUG(CN_ITEM(interval));
    return interval;
}

int getReconnectExpiredInterval(const QString& key)
{
    static QHash<QString, int> kept;
    static QMutex mutex;
    const int interval = keptInterval(kept, mutex, key, 60, 1);
    CN_DEBUG(CN_ITEM(interval));
    return interval;
}

bool hitChance(int rate, int base)
{
    if (base == 0) {
        base = 1;
    }
    if (rate == 0) {
        return false;
    }
    // Seeded from the time of day on every draw, so two draws within the same
    // millisecond give the same answer.
    const QTime now = QTime::currentTime();
    // One generator per thread, so seeding and drawing need no lock.
    thread_local std::mt19937 generator;
    generator.seed(std::mt19937::result_type(now.second() * 1000 + now.msec()));
    const auto x = static_cast<qint64>(generator() & 0x7fffffff);
    // The remainder runs from 0 to base - 1 and the topmost ones hit: rate 10 with base 1000 hits
    // on 990 to 999. With a positive base, a rate of at least base always hits and a negative rate
    // never does. The 64-bit subtraction keeps a very negative rate from overflowing.
    return x % base >= qint64(base) - rate;
}

// The ratio counts hits per thousand: the defaults report about one success in 1000 and every
// failure. The ratio is handed out even when the draw misses, and the pointer may be null.
bool shouldReportEncryptInfo(bool ok, int* ratio)
{
    const int value = ok ? encryptInfoOkRatio() : encryptInfoFailRatio();
    if (ratio) {
        *ratio = value;
    }
    return hitChance(value, 1000);
}

bool shouldReportRpcInfo(bool ok, int* ratio)
{
    const int value = ok ? rpcOkRatio() : rpcErrRatio();
    if (ratio) {
        *ratio = value;
    }
    return hitChance(value, 1000);
}

QString defaultPushHost()
{
    // QStringLiteral needs a string literal at compile time, so the build must define this macro,
    // and those of the other endpoints, as quoted text.
    return QStringLiteral(CLOUDNOTIFY_DEFAULT_PUSH_HOST);
}

quint16 defaultPushPort()
{
    return 10001;
}

QString defaultReportHost()
{
    return QStringLiteral(CLOUDNOTIFY_DEFAULT_REPORT_HOST);
}

QString defaultLoginServiceUrl()
{
    return QStringLiteral(CLOUDNOTIFY_DEFAULT_LOGIN_URL);
}

QString defaultLoginServiceUrlSecure()
{
    return QStringLiteral(CLOUDNOTIFY_DEFAULT_LOGIN_URL_SECURE);
}

QString defaultCdnUrl()
{
    return QStringLiteral(CLOUDNOTIFY_DEFAULT_CDN_URL);
}

bool udpBizEnabled()
{
    return lookup(QStringLiteral("udpBiz"), false).toBool();
}

bool udpConnectionEnabled()
{
    return lookup(QStringLiteral("udpConnection"), true).toBool();
}

int udpVersionSwitch()
{
    return lookup(QStringLiteral("UdpVersionSwitch"), 10).toInt();
}

QString cldntfyServerList()
{
    const QString fallback = QStringLiteral("%1:%2").arg(defaultPushHost()).arg(defaultPushPort());
    return lookup(QStringLiteral("CldntfyServerList"), fallback).toString();
}

// A stored 1 gives 3000 and 10 gives 10000. A stored 3000000 would be 3000000000 ms and is cut to
// the largest int, 2147483647.
int tcpRetryWaitMs()
{
    // Computed in 64 bits: a large stored value must not overflow.
    static const int value = int(std::clamp<qint64>(
        qint64(lookup(QStringLiteral("CldntfyRetryWaitSeconds"), 10).toInt()) * 1000, 3000,
        std::numeric_limits<int>::max()));
    return value;
}

int udpBizPkgIntervalMs()
{
    return atLeast(lookup(QStringLiteral("udpBizPkgInterval"), 150000).toInt(), 150000);
}

int udpBizPkgMaxTryTimes()
{
    return atLeast(lookup(QStringLiteral("udpBizPkgMaxTryTimes"), 3).toInt(), 3);
}

int udpBizPkgMaxCache()
{
    return atLeast(lookup(QStringLiteral("udpBizPkgMaxCache"), 5).toInt(), 5);
}

int infoSample()
{
    static const int value = lookup(QStringLiteral("infoSample"), 0).toInt();
    return value;
}

int infoSampleLink()
{
    static const int value = lookup(QStringLiteral("infoSampleLink"), 0).toInt();
    return value;
}

QString sendInfoType()
{
    return lookup(QStringLiteral("sendInfoType"), QStringLiteral("realTime")).toString();
}

QString reportHost()
{
    const QString fallback = defaultReportHost() + QStringLiteral(":80/lumv6internet/v2");
    return lookup(QStringLiteral("reportHost"), fallback).toString();
}

namespace {
QString urlOrDefault(const QString& key, const QString& defaultUrl)
{
    // The store falls back to the default only for a missing key. A key that exists with empty
    // text comes back empty, hence the second check.
    const QString value = lookup(key, defaultUrl).toString();
    return value.isEmpty() ? defaultUrl : value;
}
} // namespace

QString loginServiceUrlHttps(const QString& defaultUrl)
{
    return urlOrDefault(QStringLiteral("loginServiceUrlHttps"), defaultUrl);
}

QString cdnServiceUrl(const QString& defaultUrl)
{
    return urlOrDefault(QStringLiteral("cdnServiceUrl"), defaultUrl);
}

QString authPubKeyUrl(const QString& defaultUrl)
{
    return urlOrDefault(QStringLiteral("authPubKeyUrl"), defaultUrl);
}

int encryptInfoOkRatio()
{
    static const int value =
        nonNegative(groupValue(QStringLiteral("encryptInfoOkRatio"), 1).toInt());
    return value;
}

int encryptInfoFailRatio()
{
    static const int value =
        nonNegative(groupValue(QStringLiteral("encryptInfoFailRatio"), 1000).toInt());
    return value;
}

bool enableReportEncryptInfo()
{
    static const bool value = groupValue(QStringLiteral("enableReportEncryptInfo"), true).toBool();
    return value;
}

bool channelSecurityEnabled()
{
    static const bool value =
        groupValue(QStringLiteral("enableCloudChannelSecurity"), channelSecurityDefault()).toBool();
    return value;
}

int maxReportTimesForEncryptFail()
{
    // Zero is a valid limit and is kept; only a negative number brings back the default.
    static const int value = [] {
        const int v = groupValue(QStringLiteral("maxReportTimesForEncryptFail"), 5000).toInt();
        return v < 0 ? 5000 : v;
    }();
    return value;
}

int maxReloginTimesForEncryptFail()
{
    static const int value = [] {
        const int v = groupValue(QStringLiteral("maxReloginTimesForEncryptFail"), 5).toInt();
        // Both ends go back to 5 and are not clamped: 29 stays 29, but 30 gives 5.
        return (v < 0 || v > 29) ? 5 : v;
    }();
    return value;
}

bool allowPlainFallback()
{
    return groupValue(QStringLiteral("allowPlainFallback"), true).toBool();
}

int deliveredWindowSeconds()
{
    return qBound(0, groupValue(QStringLiteral("deliveredWindowSeconds"), 600).toInt(), 86400);
}

int deliveredWindowIds()
{
    return qBound(0, groupValue(QStringLiteral("deliveredWindowIds"), 8192).toInt(), 8192);
}

int heartbeatSwitch()
{
    return groupValue(QStringLiteral("heartbeatswitch"), QStringLiteral("0")).toInt();
}

int heartbeatCheckElapseSeconds()
{
    return atLeast(groupValue(QStringLiteral("heartbeatcheckelpase"), 60).toInt(), 30);
}

int heartbeatMaxCheckCount()
{
    return atLeast(groupValue(QStringLiteral("heartbeatmaxcheckcount"), 5).toInt(), 5);
}

quint32 maxFrameBodyLength()
{
    // With the present cap the sum is 2147352576 + 65535 + 25 = 2147418136, below 2147483647.
    // Raising the cap too far stops the build here.
    static_assert(qint64(kMaxFrameBodyLengthCap) + 65535 + 25 < std::numeric_limits<int>::max(),
                  "a frame of the longest body must fit a QByteArray");
    static const quint32 value = [] {
        constexpr quint32 fallback = 16 * 1024 * 1024;
        // Read as text, so that no stored number goes through a conversion
        // that could overflow.
        const QString text = groupValue(QStringLiteral("maxFrameBodyLength"), fallback).toString();
        bool ok = false;
        const qint64 v = text.toLongLong(&ok);
        // Text such as "3e9" is no integer but lies above the cap, so it gives the cap. "1e6" is
        // below it and gives the 16 MiB fallback, as does text that is no number.
        if (!ok) {
            // Too long for 64 bits, or written with an exponent: only a number
            // above the cap counts (NaN compares false).
            const double d = text.toDouble(&ok);
            return ok && d >= double(kMaxFrameBodyLengthCap) ? kMaxFrameBodyLengthCap : fallback;
        }
        if (v < 1024) {
            return fallback;
        }
        // The minimum is taken in 64 bits before narrowing; otherwise 4294967296 would turn into
        // 0.
        return quint32(std::min<qint64>(v, kMaxFrameBodyLengthCap));
    }();
    return value;
}

qint64 maxHttpBodyLength()
{
    static const qint64 value = [] {
        constexpr qint64 fallback = 1024 * 1024;
        bool ok = false;
        const qint64 v = groupValue(QStringLiteral("maxHttpBodyLength"), fallback).toLongLong(&ok);
        // Text that is no number and sizes under 1024 both give 1 MiB, so a stored 500 becomes
        // 1048576. Unlike the frame limit, there is no upper cap.
        return (!ok || v < 1024) ? fallback : v;
    }();
    return value;
}

bool enableTcpLoginService()
{
    static const bool value = [] {
        KLUMCloudSettings settings;
        return settings.value(QStringLiteral("vevavivodova/enableTcpLoginService"), true).toBool();
    }();
    return value;
}

namespace {
int readRatioText(const QString& path, int defaultValue)
{
    KLUMCloudSettings settings;
    // Text that does not parse as an integer gives 0, and hitChance() never hits on 0, so such a
    // value turns those reports off instead of restoring the default.
    return nonNegative(settings.value(path, defaultValue).toString().toInt());
}
} // namespace

int rpcOkRatio()
{
    static const int value = readRatioText(QStringLiteral("usercenter/rpcokrv"), 1);
    return value;
}

int rpcErrRatio()
{
    static const int value = readRatioText(QStringLiteral("usercenter/rpcerrrv"), 10);
    return value;
}

} // namespace cloud_notify
