// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a host connects to the manager's and the notifiers' signals: slots
// that record every call, connected by the string signatures a host uses.

#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThread>
#include <Qt>

#include <functional>

class IBusinessNotify;
class ICloudNotifyManager;

namespace cloud_notify::test {

class HostReceiver : public QObject
{
    Q_OBJECT
public:
    struct Response
    {
        qulonglong reqId = 0;
        protocol::MessageItem item;
        QObject* notifier = nullptr;
    };
    struct Received
    {
        protocol::MessageItem item;
        QObject* notifier = nullptr;
    };

    QList<Received> messages;
    QList<Response> responses;
    QList<protocol::ErrorInfo> errors;
    QList<int> statuses;
    QList<QPair<QString, QMap<QString, QString>>> dcData;
    // Runs inside the slot, after the call was recorded.
    std::function<void(QObject* notifier)> onMessageHook;
    std::function<void(int status)> onStatusHook;

    // Connects the manager's sigError, sigStatusChanged and sigReportDcData
    // to the slots below; false when one of them does not connect.
    bool listenTo(ICloudNotifyManager* manager, Qt::ConnectionType type = Qt::AutoConnection);
    // Connects the notifier's sigMessageReceived and sigDataResp.
    bool listenTo(IBusinessNotify* notify, Qt::ConnectionType type = Qt::AutoConnection);

    void clear()
    {
        messages.clear();
        responses.clear();
        errors.clear();
        statuses.clear();
        dcData.clear();
    }

public slots:
    void onMessageReceived(cloud_notify::protocol::MessageItem item)
    {
        messages.append({item, sender()});
        if (onMessageHook) {
            onMessageHook(sender());
        }
    }
    void onDataResp(qulonglong reqId, cloud_notify::protocol::MessageItem item)
    {
        responses.append({reqId, item, sender()});
    }
    // For the channel's own sigMessageReceived.
    void onChannelMessage(quint64, quint32, cloud_notify::protocol::MessageItem item)
    {
        messages.append({item, sender()});
    }
    void onError(cloud_notify::protocol::ErrorInfo info) { errors.append(info); }
    void onStatusChanged(int status)
    {
        statuses.append(status);
        if (onStatusHook) {
            onStatusHook(status);
        }
    }
    void onReportDcData(QString name, QMap<QString, QString> fields)
    {
        dcData.append({name, fields});
    }
};

} // namespace cloud_notify::test
