// SPDX-License-Identifier: Apache-2.0
#pragma once

// The notifier of one business type: pushed messages of that type and the
// answers to its upstream requests arrive as its signals.

#include "manager/ibusinessnotify.h"
#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"

#include <QByteArray>
#include <QObject>
#include <QtGlobal>

namespace cloud_notify {

class KCloudNotifyManagerPrivate;

class BusinessNotify : public QObject, public IBusinessNotify
{
    Q_OBJECT
public:
    // `serial` names the notifier in the manager's queued requests; it is
    // never reused within the process.
    BusinessNotify(quint32 type, quint64 serial, KCloudNotifyManagerPrivate* manager);
    ~BusinessNotify() override;

    bool connectSignal(const char* signal, const QObject* receiver, const char* method,
                       Qt::ConnectionType type) override;
    bool disconnectReceiver(const QObject* receiver, const char* method) override;
    quint64 send(quint32 type, const QByteArray& data, bool needAck) override;
    quint32 businessType() override;
    void finishWithId(quint64 reqId) override;

    // True when a send of `data` with `type` only registers for the answer to
    // an id the host already knows: type 0 and data that is a decimal unsigned
    // 64-bit number (digits only). The number goes to *reqId when given.
    static bool isRegistrationOnly(quint32 type, const QByteArray& data, quint64* reqId = nullptr);

    quint64 serial() const { return m_serial; }

signals:
    // The message by reference: a receiver gets its own copy as Qt makes it
    // (queued, or a slot taking it by value); the meta signatures are those
    // of an argument by value.
    void sigMessageReceived(const cloud_notify::protocol::MessageItem& item);
    // For the host's own use; the library does not emit it.
    void sigError(cloud_notify::protocol::ErrorInfo info);
    void sigDataResp(qulonglong reqId, const cloud_notify::protocol::MessageItem& item);

private:
    Q_DISABLE_COPY(BusinessNotify)

    const quint32 m_type;
    const quint64 m_serial;
    // The manager's private part outlives the notifiers it holds.
    KCloudNotifyManagerPrivate* const m_manager;
};

} // namespace cloud_notify
