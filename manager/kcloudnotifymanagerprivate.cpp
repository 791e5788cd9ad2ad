// SPDX-License-Identifier: Apache-2.0
#include "manager/kcloudnotifymanagerprivate.h"

#include "channel/encrypterrorinfo.h"
#include "channel/kcloudnotifybase.h"
#include "common/config.h"
#include "common/identity.h"
#include "common/log.h"
#include "manager/businessnotify.h"
#include "manager/channelsettingsreader.h"
#include "manager/kchannelfactory.h"
#include "manager/kcloudnotifymanager.h"
#include "protocol/frameformat.h"
#include "report/infocollector.h"
#include "report/kchannelhealthstatureport.h"

#include "host/kdomainmgr.h"
#include "host/khostservices.h"

#include <QMetaObject>
#include <QMetaType>
#include <QMutexLocker>
#include <QThread>

#include <cstdint>

namespace cloud_notify {

KCloudNotifyManagerPrivate::KCloudNotifyManagerPrivate(KCloudNotifyManager* manager)
    : QObject(nullptr), q(manager),
      m_healthReport(QSharedPointer<KChannelHealthStatuReport>::create(manager))
{
    // Automatic connections: direct on this thread, queued from a notifier
    // used on another thread.
    connect(this, &KCloudNotifyManagerPrivate::sigSend, this,
            &KCloudNotifyManagerPrivate::on_sendData);
    connect(this, &KCloudNotifyManagerPrivate::sigFinishWithId, this,
            &KCloudNotifyManagerPrivate::on_finishWithId);

    qRegisterMetaType<cloud_notify::protocol::ErrorInfo>("cloud_notify::protocol::ErrorInfo");
    qRegisterMetaType<cloud_notify::protocol::MessageItem>("cloud_notify::protocol::MessageItem");
    qRegisterMetaType<EncryptErrorInfo>("EncryptErrorInfo");
    // sigReportDcData's fields: hosts may queue-connect it before any channel
    // exists.
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
}

KCloudNotifyManagerPrivate::~KCloudNotifyManagerPrivate()
{
    // The members go in reverse order: the health report, the tables (and with
    // them the notifiers), the login information and last the channel. The
    // channel must not call back into this half-destroyed object meanwhile.
    if (m_cloudNotify) {
        m_cloudNotify->setMessageHandler(nullptr, nullptr);
        QObject::disconnect(m_cloudNotify.data(), nullptr, this, nullptr);
        QObject::disconnect(m_cloudNotify.data(), nullptr, q, nullptr);
        if (m_healthReport) {
            QObject::disconnect(m_cloudNotify.data(), nullptr, m_healthReport.data(), nullptr);
        }
    }
}

void KCloudNotifyManagerPrivate::login(const LoginInfo& info)
{
    CN_DEBUG(QStringLiteral("entrance"));
    m_loginInfo = info;
    _initPushConnection();
}

void KCloudNotifyManagerPrivate::logout()
{
    CN_DEBUG(QStringLiteral("entrance"));
    const bool hadChannel = !m_cloudNotify.isNull();
    _releaseChannel();
    // The released channel tells nobody that it is no longer connected, so
    // the report ends its connected time here.
    if (hadChannel && m_healthReport) {
        m_healthReport->channelReleased();
    }
}

void KCloudNotifyManagerPrivate::_releaseChannel()
{
    QSharedPointer<KCloudNotifyBase> channel;
    channel.swap(m_cloudNotify);
    if (!channel) {
        return;
    }
    channel->setMessageHandler(nullptr, nullptr);
    QObject::disconnect(channel.data(), nullptr, this, nullptr);
    QObject::disconnect(channel.data(), nullptr, q, nullptr);
    if (m_healthReport) {
        QObject::disconnect(channel.data(), nullptr, m_healthReport.data(), nullptr);
    }
    // The host may log out from a slot that runs inside one of the channel's
    // own signals, so the channel is destroyed once control is back in the
    // event loop. Nothing of it reaches the host any more. Should this object
    // go first, the pending call is discarded and the channel destroyed then.
    QMetaObject::invokeMethod(
        this, [channel]() mutable { channel.reset(); }, Qt::QueuedConnection);
}

int KCloudNotifyManagerPrivate::_chooseChannelType() const
{
    const bool privileged = isPrivilegedForUdp(m_loginInfo.userType);
    const bool udpBiz = udpBizEnabled();
    KHostServices* services = KHostServices::instance();
    KDomainMgr* domainMgr = services ? services->getDomainMgr() : nullptr;
    const bool intranet = domainMgr ? domainMgr->isIntranet() : false;
    CN_DEBUG(CN_ITEM(privileged) % QStringLiteral(", ") % CN_ITEM(udpBiz) % QStringLiteral(", ") %
             CN_ITEM(intranet));
    return privileged && udpBiz && !intranet ? protocol::ChannelUdp : protocol::ChannelTcp;
}

void KCloudNotifyManagerPrivate::_initPushConnection()
{
    if (m_cloudNotify) {
        return;
    }
    CN_DEBUG(CN_ITEM((intptr_t)m_cloudNotify.get()));
    if (!KHostServices::instance()) {
        // Neither a KHostServices nor a KCoreApplication: no domain manager,
        // no account, no login service to ask. Said at once rather than left
        // to a channel that can never authenticate.
        CN_WARNING(QStringLiteral("no host services: create a KHostServices beside the "
                                  "application object before logging in"));
        emit q->sigError(protocol::ErrorInfo(protocol::ErrorNoHostServices, 0));
        return;
    }

    int type = _chooseChannelType();
    if (!KChannelFactory::isAvailable(type)) {
        CN_WARNING(QStringLiteral("udp channel not available, using the tcp channel"));
        type = protocol::ChannelTcp;
    }
    // Read from the stores for every channel; the frame format (from channel
    // security) and the read-once values stay as the process first read them.
    QSharedPointer<KCloudNotifyBase> channel = KChannelFactory::create(type, readChannelSettings());
    m_cloudNotify = channel;
    m_channelType = type;

    if (m_healthReport) {
        connect(channel.data(), &KCloudNotifyBase::sigConnectError, m_healthReport.data(),
                &KChannelHealthStatuReport::onConnectError);
        m_healthReport->init();
        m_healthReport->updateChannelType(m_channelType);
    }

    channel->init(m_loginInfo);

    // KEPT: the channel is started before its signals are connected, so the
    // status change of a first attempt that starts at once is not forwarded.
    //
    // Pushed messages come by a plain call: no signal between the channel
    // and the routing.
    channel->setMessageHandler(this, &KCloudNotifyManagerPrivate::_onChannelMessage);
    connect(channel.data(), &KCloudNotifyBase::sigError, this,
            &KCloudNotifyManagerPrivate::on_sigError);
    connect(channel.data(), &KCloudNotifyBase::sigStatusChanged, this,
            &KCloudNotifyManagerPrivate::on_sigStatusChanged);
    connect(channel.data(), &KCloudNotifyBase::sigReportDcData, q,
            &KCloudNotifyManager::sigReportDcData);
    // The report does learn where the channel's start left it, so that a first
    // attempt begun inside init() is counted.
    if (m_healthReport) {
        m_healthReport->channelAttached(channel->connectionStatus());
    }
}

QString KCloudNotifyManagerPrivate::_linkType() const
{
    return protocol::linkTypeName(m_channelType);
}

void KCloudNotifyManagerPrivate::on_sigError(cloud_notify::protocol::ErrorInfo info)
{
    InfoCollector::instance()->sendErrorInfo(info, m_loginInfo.userId, m_loginInfo.userType,
                                             _linkType());
    emit q->sigError(info);
}

void KCloudNotifyManagerPrivate::on_sigStatusChanged(cloud_notify::protocol::ChannelStatus status)
{
    emit q->sigStatusChanged(int(status));
}

IBusinessNotify* KCloudNotifyManagerPrivate::createBusinessNotify(quint32 businessType)
{
    CN_DEBUG(QStringLiteral("entrance"));
    QMutexLocker lock(&m_mutex);
    auto it = m_businessNotifies.constFind(businessType);
    if (it == m_businessNotifies.constEnd()) {
        it = m_businessNotifies.insert(
            businessType,
            QSharedPointer<BusinessNotify>::create(businessType, ++m_lastNotifierSerial, this));
    }
    return it.value().data();
}

void KCloudNotifyManagerPrivate::freeBusinessNotify(IBusinessNotify* notify)
{
    CN_DEBUG(QStringLiteral("entrance"));
    if (!notify) {
        return;
    }
    const quint32 type = notify->businessType();
    QSharedPointer<BusinessNotify> released;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_businessNotifies.find(type);
        if (it == m_businessNotifies.end()) {
            return;
        }
        if (static_cast<IBusinessNotify*>(it.value().data()) != notify) {
            // Not the notifier this manager holds for that type.
            return;
        }
        released = it.value();
        m_businessNotifies.erase(it);
        for (auto pending = m_pendingRequests.begin(); pending != m_pendingRequests.end();) {
            if (pending.value() == released->serial()) {
                CN_DEBUG(QStringLiteral("find one item."));
                pending = m_pendingRequests.erase(pending);
            } else {
                ++pending;
            }
        }
    }
    // Destroyed here, outside the lock: its destroyed() signal may reach a
    // host slot that calls back into the manager.
    released.reset();
}

int KCloudNotifyManagerPrivate::status() const
{
    return m_cloudNotify ? int(m_cloudNotify->connectionStatus()) : 0;
}

QString KCloudNotifyManagerPrivate::channelName() const
{
    return m_cloudNotify ? m_cloudNotify->channelName() : QString();
}

void KCloudNotifyManagerPrivate::stopHealthReport()
{
    if (!m_healthReport) {
        return;
    }
    if (m_cloudNotify) {
        QObject::disconnect(m_cloudNotify.data(), nullptr, m_healthReport.data(), nullptr);
    }
    m_healthReport.reset();
}

QSharedPointer<BusinessNotify>
KCloudNotifyManagerPrivate::_registeredNotifier(quint64 notifierSerial) const
{
    for (const QSharedPointer<BusinessNotify>& registered : m_businessNotifies) {
        if (registered->serial() == notifierSerial) {
            return registered;
        }
    }
    return {};
}

void KCloudNotifyManagerPrivate::requestSend(quint64 notifierSerial, qulonglong reqId, uint type,
                                             const QByteArray& data, bool needAck)
{
    emit sigSend(notifierSerial, reqId, type, data, needAck);
}

void KCloudNotifyManagerPrivate::requestFinishWithId(quint64 notifierSerial, qulonglong reqId)
{
    emit sigFinishWithId(notifierSerial, reqId, QPrivateSignal());
}

void KCloudNotifyManagerPrivate::on_sendData(quint64 notifierSerial, qulonglong reqId, uint type,
                                             QByteArray data, bool needAck)
{
    CN_DEBUG(CN_ITEM(reqId) % QStringLiteral(", ") % CN_ITEM(type));
    const bool toSend = !BusinessNotify::isRegistrationOnly(type, data);
    const QSharedPointer<KCloudNotifyBase> channel = m_cloudNotify;
    if (channel) {
        {
            QMutexLocker lock(&m_mutex);
            // A request queued from another thread may arrive after its
            // notifier was freed; its answer has nobody to go to.
            if (_registeredNotifier(notifierSerial)) {
                m_pendingRequests.insert(reqId, notifierSerial);
            }
        }
        if (toSend) {
            channel->sendData(type, reqId, data, needAck);
        }
    }
    if (toSend) {
        InfoCollector::instance()->sendRequest(reqId, type, m_loginInfo.userId,
                                               m_loginInfo.userType, _linkType());
    }
}

void KCloudNotifyManagerPrivate::on_finishWithId(quint64 notifierSerial, qulonglong reqId)
{
    Q_UNUSED(notifierSerial)
    QMutexLocker lock(&m_mutex);
    m_pendingRequests.remove(reqId);
}

void KCloudNotifyManagerPrivate::_onChannelMessage(QObject* receiver, quint64 msgId,
                                                   quint32 msgType,
                                                   const protocol::MessageItem& item)
{
    auto* self = static_cast<KCloudNotifyManagerPrivate*>(receiver);
    // The notifiers' signals come from this object's thread: a channel on
    // another thread hands the message over through the event loop.
    if (QThread::currentThread() == self->thread()) {
        self->on_push_messageReceived(msgId, msgType, item);
        return;
    }
    QMetaObject::invokeMethod(
        self, [self, msgId, msgType, item] { self->on_push_messageReceived(msgId, msgType, item); },
        Qt::QueuedConnection);
}

void KCloudNotifyManagerPrivate::on_push_messageReceived(
    quint64 msgId, quint32 msgType, const cloud_notify::protocol::MessageItem& item)
{
    CN_INFO(CN_TEXT("reqId:") % logNumber(msgId) % CN_TEXT(" msgType:") % logNumber(msgType));
    QSharedPointer<BusinessNotify> typeNotifier;
    QSharedPointer<BusinessNotify> requestingNotifier;
    {
        QMutexLocker lock(&m_mutex);
        typeNotifier = m_businessNotifies.value(msgType);
        auto pending = m_pendingRequests.find(msgId);
        if (pending != m_pendingRequests.end()) {
            const quint64 notifierSerial = pending.value();
            m_pendingRequests.erase(pending);
            requestingNotifier = _registeredNotifier(notifierSerial);
        }
    }
    // Host slots may create or free notifiers; the references keep both alive
    // until their signals have returned.
    if (typeNotifier) {
        emit typeNotifier->sigMessageReceived(item);
    }
    if (requestingNotifier) {
        emit requestingNotifier->sigDataResp(msgId, item);
    }
}

} // namespace cloud_notify
