// SPDX-License-Identifier: Apache-2.0
#pragma once

// A bare UDP datagram client for the UDP push server tests: it writes link
// packets with the library's own builder and business datagrams with
// KUdpMessage, and reads what the server writes the way the client library
// reads it (KUdpMessage, ServerLinkDown).

#include "protocol/frameformat.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"
#include "protocol/payloadcodec.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUdpSocket>

namespace cloud_notify::test {

class RawUdpClient : public QObject
{
    Q_OBJECT
public:
    explicit RawUdpClient(protocol::FrameFormat format, QObject* parent = nullptr);
    ~RawUdpClient() override;

    // Binds to 127.0.0.1 (a port of the system's choice) and talks to the
    // server on serverPort.
    bool open(quint16 serverPort);
    quint16 localPort() const { return m_socket.localPort(); }

    // The session id the datagrams carry: 0 until an init response gave one
    // (taken from every init response that arrives), or as set.
    quint64 sessionId() const { return m_sessionId; }
    void setSessionId(quint64 id) { m_sessionId = id; }
    quint64 freshId() { return m_nextId++; }

    // A link packet of this type (fresh id unless given); returns its id.
    quint64 sendLink(qint64 linkType, quint64 msgId = 0);
    quint64 sendInit() { return sendLink(protocol::LinkInitSessionReq); }
    void sendBusiness(quint32 type, quint64 msgId, const QByteArray& body);
    void sendBytes(const QByteArray& bytes);
    // An authentication request of the client's format; returns its id.
    quint64 sendAuth(const protocol::AuthFields& fields);
    // Inits and waits for the response; false when none came.
    bool startSession(int timeoutMs = 5000);

    bool waitForDatagrams(int count, int timeoutMs = 5000);
    QList<KUdpMessage> datagrams() const { return m_datagrams; }
    // The link datagrams of this type that arrived, in order.
    QList<KUdpMessage> links(qint64 linkType) const;
    // The business datagrams (any type but 15360) that arrived, in order.
    QList<KUdpMessage> business() const;
    // Reads a link datagram's body; false when it is none.
    static bool readLink(const KUdpMessage& message, protocol::UdpServerLink& out);
    void clear() { m_datagrams.clear(); }
    int unreadable() const { return m_unreadable; }

    QString deviceId = QStringLiteral("raw-udp-device");
    QString sid = QStringLiteral("raw-udp-sid");

signals:
    void datagramReceived();

private:
    void _onReadyRead();

    const protocol::FrameFormat m_format;
    QUdpSocket m_socket;
    quint16 m_serverPort = 0;
    quint64 m_sessionId = 0;
    quint64 m_nextId = 1;
    QList<KUdpMessage> m_datagrams;
    int m_unreadable = 0;
};

} // namespace cloud_notify::test
