// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tests' push server: the reference push server (refserver::KPushServer)
// on QHostAddress::LocalHost (port chosen by the system) in one frame format,
// passive (PushFaults::passive), as a recorder. Frames from all clients are
// recorded in arrival order; the test answers through the latest client. On
// request the server answers authentication frames (of its format's type)
// itself.

#include "protocol/frameformat.h"
#include "protocol/message.h"
#include "tools/refserver/kpushserver.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QtGlobal>

namespace cloud_notify::test {

class FakePushServer : public QObject
{
    Q_OBJECT
public:
    explicit FakePushServer(protocol::FrameFormat format, QObject* parent = nullptr);
    ~FakePushServer() override;

    // The format of every frame the server reads and writes.
    protocol::FrameFormat format() const { return m_server.frameFormat(); }

    bool listen();
    quint16 port() const;
    // Stops listening and drops every connection.
    void close();

    // From now on every authentication frame is acknowledged with the text
    // `answer` (inside an event payload in the secure format) and counted
    // instead of recorded; a client answered "OK" counts as authenticated.
    // Until then authentication frames are recorded like any other frame and
    // the test answers them.
    void answerAuthentication(const QByteArray& answer);
    // Authentication frames answered so far.
    int authCount() const { return m_authCount; }

    // Connections accepted so far.
    int connectionCount() const { return m_server.connectionsAccepted(); }
    // Whether the latest client is connected.
    bool hasClient() const;
    // Frames received from any client, in arrival order.
    const QList<protocol::Message>& frames() const { return m_frames; }
    // Frames of one type.
    QList<protocol::Message> framesOfType(quint32 type) const;
    void clearFrames() { m_frames.clear(); }
    // Every byte received from the latest client.
    QByteArray received() const { return m_received; }

    // To the latest client.
    void sendFrame(quint32 type, quint64 msgId, const QByteArray& body);
    void sendRaw(const QByteArray& bytes);
    // A frame with an EventPayload body of `header` and `data`.
    void push(quint32 type, quint64 msgId, const QByteArray& data,
              const QMap<QByteArray, QByteArray>& header = {});
    void closeClient();

    // An EventPayload body.
    static QByteArray payload(const QMap<QByteArray, QByteArray>& header, const QByteArray& data);

    // The server itself: its sessions, records and faults.
    refserver::KPushServer& server() { return m_server; }

signals:
    void clientConnected();
    void clientDisconnected();
    void frameReceived();

private:
    void _onFrame(const protocol::Message& frame);

    refserver::KPushServer m_server;
    QList<protocol::Message> m_frames;
    QByteArray m_received;
    bool m_answersAuth = false;
    int m_authCount = 0;
};

} // namespace cloud_notify::test
