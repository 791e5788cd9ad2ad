// SPDX-License-Identifier: Apache-2.0
#include "manager/kcloudnotifymanager.h"

#include "common/log.h"
#include "manager/kcloudnotifymanagerprivate.h"

namespace cloud_notify {

// The private part receives this pointer while d is still unset, so its constructor must not call
// back into the forwarding methods.
KCloudNotifyManager::KCloudNotifyManager()
    : QObject(nullptr), d(std::make_unique<KCloudNotifyManagerPrivate>(this))
{}

// The private part is destroyed after this body but before the QObject base.
KCloudNotifyManager::~KCloudNotifyManager()
{
    CN_DEBUG(QStringLiteral("entrance"));
}

int KCloudNotifyManager::interfaceVersion()
{
    return 2;
}

bool KCloudNotifyManager::connectSignal(const char* signal, const QObject* receiver,
                                        const char* method, Qt::ConnectionType type)
{
    // String signatures are matched at run time, so a misspelt one compiles and yields false here.
    return static_cast<bool>(QObject::connect(this, signal, receiver, method, type));
}

bool KCloudNotifyManager::disconnectReceiver(const QObject* receiver, const char* method)
{
    return QObject::disconnect(this, nullptr, receiver, method);
}

void KCloudNotifyManager::login(const LoginInfo& info)
{
    d->login(info);
}

void KCloudNotifyManager::logout()
{
    d->logout();
}

IBusinessNotify* KCloudNotifyManager::createBusinessNotify(const quint32& businessType)
{
    return d->createBusinessNotify(businessType);
}

void KCloudNotifyManager::freeBusinessNotify(IBusinessNotify* notify)
{
    d->freeBusinessNotify(notify);
}

int KCloudNotifyManager::status()
{
    return d->status();
}

void KCloudNotifyManager::stopHealthReport()
{
    d->stopHealthReport();
}

int KCloudNotifyManager::channelType()
{
    return d->channelType();
}

QString KCloudNotifyManager::channelName()
{
    return d->channelName();
}

} // namespace cloud_notify
