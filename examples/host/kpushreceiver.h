// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <protocol/errorinfo.h>
#include <protocol/messageitem.h>

#include <QObject>

// Receives what the push library signals and prints one line per event on
// standard output. With quitWhenDone it ends the event loop once a push and
// the answer to the expected request have arrived.
class KPushReceiver : public QObject
{
    Q_OBJECT
public:
    explicit KPushReceiver(bool quitWhenDone, QObject* parent = nullptr);

    // The request whose answer the host waits for.
    void expectAnswer(quint64 reqId);
    bool done() const { return m_pushes > 0 && m_answered; }

public slots:
    // The slots are connected by their text: each parameter is spelled the
    // way the library's signal spells it.
    void onStatusChanged(int status);
    void onError(cloud_notify::protocol::ErrorInfo error);
    void onMessageReceived(cloud_notify::protocol::MessageItem item);
    void onDataResp(qulonglong reqId, cloud_notify::protocol::MessageItem item);

private:
    void _quitIfDone();

    bool m_quitWhenDone = false;
    quint64 m_reqId = 0;
    int m_pushes = 0;
    bool m_answered = false;
};
