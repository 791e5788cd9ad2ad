// SPDX-License-Identifier: Apache-2.0
#include "common/identity.h"

#include "common/log.h"

#include "host/featsw.h"
#include "host/iaccount.h"
#include "host/kaccountsdkproxy.h"
#include "host/kcommonsettings.h"
#include "host/khostservices.h"
#include "host/khostsettings.h"
#include "host/klumcloudsettings.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QUuid>

namespace cloud_notify {
namespace {

const QString kUnknownName = QStringLiteral("unknown");

} // namespace

QString localDeviceId()
{
    static QMutex mutex;
    static QString kept;
    QMutexLocker lock(&mutex);
    if (kept.isEmpty()) {
        // The user's own value only: a machine-wide file must not hand every
        // user of the machine the same id.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("roamingdevice"));
        settings.setFallbacksEnabled(false);
        // One the host set in code is used as it is, and not stored.
        const QString held =
            KHostSettings::heldValue(KHostSettings::DeviceStore, QStringLiteral("deviceid"))
                .toString();
        QString id = held.isEmpty()
                         ? settings.value(QStringLiteral("deviceid"), QString()).toString()
                         : held;
        if (id.isEmpty()) {
            id = QStringLiteral("UUID-") +
                 QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            settings.setValue(QStringLiteral("deviceid"), id);
            settings.sync();
            const bool stored = settings.status() == QSettings::NoError;
            CN_INFO(QStringLiteral("new device id, ") % CN_ITEM(stored));
        }
        kept = id;
    }
    return kept;
}

QString readCommonSetting(const QString& key, const QVariant& defaultValue)
{
    const QString value = KCommonSettings().value(key, defaultValue).toString();
    if (!value.isEmpty()) {
        return value;
    }
    QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Marlowen"),
                      QStringLiteral("Dozozu"));
    const QVariant held =
        KHostSettings::heldValue(KHostSettings::ProductStore, QStringLiteral("6.0/Common/") + key);
    if (held.isValid()) {
        return held.toString();
    }
    machine.beginGroup(QStringLiteral("6.0/Common"));
    return machine.value(key, defaultValue).toString();
}

QString productVersion()
{
    return readCommonSetting(QStringLiteral("Version"), QStringLiteral("8.1.0.X"));
}

QString distributionSource()
{
    return readCommonSetting(QStringLiteral("DistSrc"), QStringLiteral("0.0"));
}

QString distributionChannel()
{
    return readCommonSetting(QStringLiteral("DistSrc"), QString());
}

QString executableName()
{
    // The kernel's link gives the full path of the running executable. It is
    // taken as it is: paths here are not limited to a fixed buffer, and a cut
    // path would only give a wrong name.
    return executableNameFromPath(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
}

QString executableNameFromPath(const QString& path)
{
    // The file name after the last separator, without its extension. Linux
    // executables usually carry no extension: then the whole file name is the
    // name (a leading dot belongs to the name, as in ".app").
    const int separator =
        qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    if (separator < 0) {
        return kUnknownName;
    }
    QString name = path.mid(separator + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        name.truncate(dot);
    }
    return name.isEmpty() ? kUnknownName : name;
}

QString cloudUserType()
{
    return KLUMCloudSettings().value(QStringLiteral("usertype"), QStringLiteral("-1")).toString();
}

bool isPrivilegedForUdp(const QString& userType)
{
    if (!featsw::support("EnablePrivilegeID")) {
        const bool privileged = userType == QLatin1String("10");
        CN_DEBUG(CN_ITEM(userType) % QStringLiteral(", ") % CN_ITEM(privileged));
        return privileged;
    }
    KHostServices* services = KHostServices::instance();
    acctgate::KAccountSdkProxy* accountSdk = services ? services->getAccountSDK() : nullptr;
    acctgate::IAccount* account = accountSdk ? accountSdk->getAccount(QString()) : nullptr;
    acctgate::PrivilegeData data;
    if (!account || !account->getPrivilegeData(data)) {
        CN_DEBUG(QStringLiteral("no privilege data"));
        return true;
    }
    for (auto it = data.privileges.constBegin(); it != data.privileges.constEnd(); ++it) {
        const acctgate::PrivilegeInfo& privilege = it.value();
        if (privilege.kind == QLatin1String("vip") && !(privilege.expiry < data.referenceTime)) {
            CN_DEBUG(QStringLiteral("current vip privilege, ") % CN_ITEM(it.key()));
            return false;
        }
    }
    return true;
}

} // namespace cloud_notify
