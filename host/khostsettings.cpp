// SPDX-License-Identifier: Apache-2.0
#include "host/khostsettings.h"

#include "host/kcommonsettings.h"
#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include <algorithm>

namespace {

const QString kServerListKey = QStringLiteral("vevavivodova/key_/CldntfyServerList");
const QString kTcpLoginServiceKey = QStringLiteral("vevavivodova/enableTcpLoginService");
const QString kLoginUrlHttpsKey = QStringLiteral("vevavivodova/key_/loginServiceUrlHttps");
const QString kChannelSecurityKey = QStringLiteral("vevavivodova/enableCloudChannelSecurity");
const QString kUdpBizKey = QStringLiteral("vevavivodova/key_/udpBiz");
const QString kLogLevelKey = QStringLiteral("usercenter/velalog/nvo_log_level");
// The path the login service answers on, below the base the domain manager gives.
const QString kLoginPath = QStringLiteral("/api/v1/connectors");
// The domain manager's keys of the login service, in the common store.
const char* const kLoginDomainKeys[] = {"nvopush-login-tcp", "nvopush-login", "logintcp",
                                        "logintcpnv", "login-psvr"};

struct Layer
{
    QMutex mutex;
    QHash<QString, QVariant> values[4];
    QString logFile;
};

Layer& layer()
{
    static Layer instance;
    return instance;
}

int storeIndex(KHostSettings::Store store)
{
    switch (store) {
    case KHostSettings::CommonStore:
        return 1;
    case KHostSettings::ProductStore:
        return 2;
    case KHostSettings::DeviceStore:
        return 3;
    case KHostSettings::CloudStore:
        break;
    }
    return 0;
}

QString loginDomainKey(const char* name)
{
    return QStringLiteral("domain/urls/") + QLatin1String(name);
}

} // namespace

QString KHostSettings::normalizedKey(const QString& key)
{
    QString result;
    result.reserve(key.size());
    for (QChar c : key) {
        if (c == QLatin1Char('\\')) {
            c = QLatin1Char('/');
        }
        if (c == QLatin1Char('/') && (result.isEmpty() || result.endsWith(QLatin1Char('/')))) {
            continue;
        }
        result.append(c);
    }
    if (result.endsWith(QLatin1Char('/'))) {
        result.chop(1);
    }
    return result;
}

void KHostSettings::setValue(Store store, const QString& key, const QVariant& value)
{
    const QString path = normalizedKey(key);
    if (path.isEmpty()) {
        return;
    }
    Layer& l = layer();
    QMutexLocker lock(&l.mutex);
    if (value.isValid()) {
        l.values[storeIndex(store)].insert(path, value);
    } else {
        l.values[storeIndex(store)].remove(path);
    }
}

QVariant KHostSettings::value(Store store, const QString& key, const QVariant& defaultValue)
{
    switch (store) {
    case CommonStore:
        return KCommonSettings().value(key, defaultValue);
    case ProductStore:
    case DeviceStore: {
        const QVariant held = heldValue(store, key);
        if (held.isValid()) {
            return held;
        }
        if (store == ProductStore) {
            return QSettings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("Marlowen"), QStringLiteral("Dozozu"))
                .value(key, defaultValue);
        }
        QSettings device(QSettings::NativeFormat, QSettings::UserScope,
                         QStringLiteral("roamingdevice"));
        device.setFallbacksEnabled(false);
        return device.value(key, defaultValue);
    }
    case CloudStore:
        break;
    }
    return KLUMCloudSettings().value(key, defaultValue);
}

bool KHostSettings::contains(Store store, const QString& key)
{
    const QString path = normalizedKey(key);
    Layer& l = layer();
    QMutexLocker lock(&l.mutex);
    return l.values[storeIndex(store)].contains(path);
}

QVariant KHostSettings::heldValue(Store store, const QString& key)
{
    const QString path = normalizedKey(key);
    Layer& l = layer();
    QMutexLocker lock(&l.mutex);
    return l.values[storeIndex(store)].value(path);
}

QStringList KHostSettings::keys(Store store)
{
    QStringList result;
    {
        Layer& l = layer();
        QMutexLocker lock(&l.mutex);
        result = l.values[storeIndex(store)].keys();
    }
    std::sort(result.begin(), result.end());
    return result;
}

void KHostSettings::remove(Store store, const QString& key)
{
    setValue(store, key, QVariant());
}

void KHostSettings::clear()
{
    Layer& l = layer();
    QMutexLocker lock(&l.mutex);
    for (QHash<QString, QVariant>& values : l.values) {
        values.clear();
    }
    l.logFile.clear();
}

void KHostSettings::setPushServers(const QStringList& servers)
{
    QStringList entries;
    for (const QString& server : servers) {
        const QString entry = server.trimmed();
        if (!entry.isEmpty()) {
            entries.append(entry);
        }
    }
    if (entries.isEmpty()) {
        remove(CloudStore, kServerListKey);
        if (!contains(CloudStore, kLoginUrlHttpsKey)) {
            remove(CloudStore, kTcpLoginServiceKey);
        }
        return;
    }
    setValue(CloudStore, kServerListKey, entries.join(QLatin1Char('|')));
    if (!contains(CloudStore, kLoginUrlHttpsKey)) {
        setValue(CloudStore, kTcpLoginServiceKey, false);
    }
}

void KHostSettings::setLoginUrl(const QUrl& url)
{
    if (url.isEmpty()) {
        for (const char* name : kLoginDomainKeys) {
            remove(CommonStore, loginDomainKey(name));
        }
        remove(CloudStore, kLoginUrlHttpsKey);
        // Back to the push servers alone when the host has set some.
        if (contains(CloudStore, kServerListKey)) {
            setValue(CloudStore, kTcpLoginServiceKey, false);
        } else {
            remove(CloudStore, kTcpLoginServiceKey);
        }
        return;
    }
    // The domain manager's keys carry the service's base, to which the library
    // adds the login path; the https key carries the whole URL.
    QUrl base = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    QString path = base.path();
    if (path.endsWith(kLoginPath)) {
        path.chop(kLoginPath.size());
    }
    // A root path "/" too: the library appends the login path to the base.
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    base.setPath(path);
    const QString baseText = base.toString(QUrl::StripTrailingSlash);
    for (const char* name : kLoginDomainKeys) {
        setValue(CommonStore, loginDomainKey(name), baseText);
    }
    setValue(CloudStore, kLoginUrlHttpsKey, QString(baseText + kLoginPath));
    setValue(CloudStore, kTcpLoginServiceKey, true);
}

void KHostSettings::setChannelSecurity(bool enabled)
{
    setValue(CloudStore, kChannelSecurityKey, enabled);
}

void KHostSettings::setUdpPreferred(bool preferred)
{
    setValue(CloudStore, kUdpBizKey, preferred);
}

void KHostSettings::setLogLevel(int level)
{
    setValue(CloudStore, kLogLevelKey, QString::number(level));
}

void KHostSettings::setLogFile(const QString& filePath)
{
    {
        Layer& l = layer();
        QMutexLocker lock(&l.mutex);
        l.logFile = filePath;
    }
    if (filePath.isEmpty()) {
        KxLoggerLite::setDefaultOutput();
    } else {
        KxLoggerLite::setOutput(false, filePath);
    }
}

QString KHostSettings::logFile()
{
    Layer& l = layer();
    QMutexLocker lock(&l.mutex);
    return l.logFile;
}
