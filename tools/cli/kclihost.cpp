// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kclihost.h"

#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"
#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "tools/cli/knotifiertap.h"

namespace cloud_notify::cli {

KCliHost::KCliHost(QObject* parent) : QObject(parent) {}

KCliHost::~KCliHost()
{
    // Must run here, while m_loader and the taps still exist: members and child objects are
    // destroyed only after this body.
    release();
}

bool KCliHost::load(const QString& libraryPath, QString* error)
{
    if (!m_loader.load(libraryPath, error)) {
        return false;
    }
    ICloudNotifyManager* manager = m_loader.manager();
    const bool status = manager->connectSignal(SIGNAL(sigStatusChanged(int)), this,
                                               SLOT(onStatusChanged(int)), Qt::AutoConnection);
    const bool errors = manager->connectSignal(
        SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)), this,
        SLOT(onError(cloud_notify::protocol::ErrorInfo)), Qt::AutoConnection);
    const bool reports = manager->connectSignal(
        SIGNAL(sigReportDcData(QString, QMap<QString, QString>)), this,
        SLOT(onReportDcData(QString, QMap<QString, QString>)), Qt::AutoConnection);
    if (!status || !errors || !reports) {
        if (error) {
            *error = QStringLiteral("the manager's signals could not be connected");
        }
        return false;
    }
    return true;
}

bool KCliHost::serve(quint32 businessType)
{
    ICloudNotifyManager* manager = m_loader.manager();
    if (!manager) {
        return false;
    }
    // value() gives a null QPointer both for a type never served and for a tap deleted since, so
    // either one leads to a new tap.
    if (m_taps.value(businessType)) {
        return true;
    }
    auto* tap = new KNotifierTap(businessType, manager->createBusinessNotify(businessType), this);
    if (!tap->isConnected()) {
        delete tap;
        return false;
    }
    connect(tap, &KNotifierTap::messageReceived, this, &KCliHost::messageReceived);
    connect(tap, &KNotifierTap::responseReceived, this, &KCliHost::responseReceived);
    m_taps.insert(businessType, tap);
    return true;
}

quint64 KCliHost::send(quint32 businessType, quint32 type, const QByteArray& data, bool needAck)
{
    if (!serve(businessType)) {
        return 0;
    }
    // serve() has returned true, so the map holds a live tap for this type.
    return m_taps.value(businessType)->notifier()->send(type, data, needAck);
}

void KCliHost::login(const LoginInfo& info)
{
    if (ICloudNotifyManager* manager = m_loader.manager()) {
        manager->login(info);
    }
}

void KCliHost::logout()
{
    if (ICloudNotifyManager* manager = m_loader.manager()) {
        manager->logout();
    }
}

int KCliHost::status() const
{
    ICloudNotifyManager* manager = m_loader.manager();
    return manager ? manager->status() : 0;
}

QString KCliHost::channelName() const
{
    ICloudNotifyManager* manager = m_loader.manager();
    return manager ? manager->channelName() : QString();
}

void KCliHost::release()
{
    ICloudNotifyManager* manager = m_loader.manager();
    for (const QPointer<KNotifierTap>& tap : qAsConst(m_taps)) {
        if (!tap) {
            continue;
        }
        // Read before detach(), because the pointer is still needed to give the notifier back to
        // the manager that created it.
        IBusinessNotify* notifier = tap->notifier();
        tap->detach();
        if (manager && notifier) {
            manager->freeBusinessNotify(notifier);
        }
        delete tap;
    }
    // With the map emptied, the release() in the destructor frees nothing twice after an explicit
    // one.
    m_taps.clear();
    if (manager) {
        manager->disconnectReceiver(this, nullptr);
    }
}

QString KCliHost::statusName(int status)
{
    switch (status) {
    case 0:
        return QStringLiteral("no channel");
    case 1:
        return QStringLiteral("not connected");
    case 2:
        return QStringLiteral("connecting");
    case 3:
        return QStringLiteral("connected");
    case 4:
        return QStringLiteral("authenticating");
    case 5:
        return QStringLiteral("authenticated");
    default:
        return QStringLiteral("unknown");
    }
}

void KCliHost::onStatusChanged(int status)
{
    emit statusChanged(status);
}

void KCliHost::onError(const cloud_notify::protocol::ErrorInfo& error)
{
    emit errorOccurred(error);
}

void KCliHost::onReportDcData(const QString& eventName, const QMap<QString, QString>& fields)
{
    KCoreApplication* app = KCoreApplication::current();
    if (KDcInfoC* dcInfo = app ? app->getDcInfo() : nullptr) {
        dcInfo->postGeneralEvent(eventName, fields, 0, 0, 1);
    }
}

} // namespace cloud_notify::cli
