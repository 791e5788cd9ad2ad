// SPDX-License-Identifier: Apache-2.0
#pragma once

// The manager's state and the routing between the channel and the business
// notifiers. Everything but the two request signals runs on the manager's
// thread; m_mutex guards the notifier table and the pending-request table and
// is never held while a signal is emitted or the channel is called.

#include "protocol/channelkind.h"
#include "protocol/errorinfo.h"
#include "protocol/logininfo.h"
#include "protocol/messageitem.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

class IBusinessNotify;

namespace cloud_notify {

class BusinessNotify;
class KChannelHealthStatuReport;
class KCloudNotifyBase;
class KCloudNotifyManager;
class KCloudNotifyManagerTestAccess;

class KCloudNotifyManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit KCloudNotifyManagerPrivate(KCloudNotifyManager* manager);
    ~KCloudNotifyManagerPrivate() override;

    void login(const LoginInfo& info);
    void logout();
    IBusinessNotify* createBusinessNotify(quint32 businessType);
    void freeBusinessNotify(IBusinessNotify* notify);
    // The public status query: the channel status as its number, 0 without a
    // channel.
    int status() const;
    QString channelName() const;
    int channelType() const { return m_channelType; }
    void stopHealthReport();

    // The transport a channel created now would use (protocol::ChannelType):
    // UDP when the account may use UDP, "udpBiz" is on and the host is not on
    // an intranet; TCP otherwise.
    int _chooseChannelType() const;
    // Creates and starts the channel unless one exists.
    void _initPushConnection();

    // The current channel (null without one).
    QSharedPointer<KCloudNotifyBase> channel() const { return m_cloudNotify; }
    const LoginInfo& loginInfo() const { return m_loginInfo; }
    // The notifiers' requests, by the notifier's serial; safe from any
    // thread (they only emit the signals below).
    void requestSend(quint64 notifierSerial, qulonglong reqId, uint type, const QByteArray& data,
                     bool needAck);
    void requestFinishWithId(quint64 notifierSerial, qulonglong reqId);

signals:
    void sigSend(quint64 notifierSerial, qulonglong reqId, uint type, QByteArray data,
                 bool needAck);
    void sigFinishWithId(quint64 notifierSerial, qulonglong reqId, QPrivateSignal);

private slots:
    void on_push_messageReceived(quint64 msgId, quint32 msgType,
                                 const cloud_notify::protocol::MessageItem& item);
    void on_sigError(cloud_notify::protocol::ErrorInfo info);
    // The channel status, forwarded as the number of the public signal.
    void on_sigStatusChanged(cloud_notify::protocol::ChannelStatus status);
    void on_sendData(quint64 notifierSerial, qulonglong reqId, uint type, QByteArray data,
                     bool needAck);
    void on_finishWithId(quint64 notifierSerial, qulonglong reqId);

private:
    Q_DISABLE_COPY(KCloudNotifyManagerPrivate)
    friend class KCloudNotifyManagerTestAccess;

    // The channel's message handler: the routing slot, called at once on
    // this object's thread and queued to it from any other.
    static void _onChannelMessage(QObject* receiver, quint64 msgId, quint32 msgType,
                                  const protocol::MessageItem& item);

    // "udp", "tcp" or empty, after m_channelType.
    QString _linkType() const;
    // The registered notifier with that serial, or null. Needs m_mutex.
    QSharedPointer<BusinessNotify> _registeredNotifier(quint64 notifierSerial) const;
    // Disconnects the channel from this object, the manager and the health
    // report, and lets it go.
    void _releaseChannel();

    KCloudNotifyManager* q;
    QSharedPointer<KCloudNotifyBase> m_cloudNotify;
    LoginInfo m_loginInfo;
    QMap<quint32, QSharedPointer<BusinessNotify>> m_businessNotifies;
    // Request id -> serial of the notifier waiting for the answer.
    QMap<quint64, quint64> m_pendingRequests;
    quint64 m_lastNotifierSerial = 0;
    mutable QMutex m_mutex;
    int m_channelType = protocol::ChannelNone;
    QSharedPointer<KChannelHealthStatuReport> m_healthReport;
};

} // namespace cloud_notify
