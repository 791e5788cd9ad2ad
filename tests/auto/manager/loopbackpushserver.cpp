/*
 * Accepts TCP clients on the loopback interface, gives each its own receive buffer and sorts the
 * decoded frames: authentication requests are answered at once, the rest are stored and signalled.
 * Outgoing data runs from push() through sendFrame() to sendRaw() and goes to the client accepted
 * last. Call listen() before port(), since the system picks the port at that moment. Accepting and
 * reading depend on the event loop of the server's thread.
 */
#include "loopbackpushserver.h"

#include "protocol/eventpayload_types.h"
#include "protocol/kframereceivebuffer.h"
#include "protocol/messagetypes.h"
#include "protocol/thriftserialization.h"

#include <QTcpSocket>

namespace cloud_notify::test {

LoopbackPushServer::LoopbackPushServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackPushServer::onNewConnection);
}

LoopbackPushServer::~LoopbackPushServer() = default;

bool LoopbackPushServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 LoopbackPushServer::port() const
{
    return m_server.serverPort();
}

QList<protocol::Message> LoopbackPushServer::framesOfType(quint32 type) const
{
    QList<protocol::Message> result;
    for (const protocol::Message& frame : m_frames) {
        if (frame.m_header.m_type == type) {
            result.append(frame);
        }
    }
    return result;
}

void LoopbackPushServer::push(quint32 type, quint64 msgId, const QByteArray& data,
                              const QMap<QByteArray, QByteArray>& header)
{
    sendFrame(type, msgId, payload(header, data));
}

void LoopbackPushServer::sendFrame(quint32 type, quint64 msgId, const QByteArray& body)
{
    // m_client is a QPointer, so it turns null once the socket is deleted after a disconnect;
    // frames sent from then on are dropped without an error.
    if (!m_client) {
        return;
    }
    QByteArray bytes;
    protocol::Message(type, msgId, body).serialize(bytes);
    sendRaw(bytes);
}

void LoopbackPushServer::sendRaw(const QByteArray& bytes)
{
    if (m_client) {
        m_client->write(bytes);
        m_client->flush();
    }
}

void LoopbackPushServer::closeClient()
{
    if (m_client) {
        m_client->abort();
    }
}

QByteArray LoopbackPushServer::payload(const QMap<QByteArray, QByteArray>& header,
                                       const QByteArray& data)
{
    cloudnotify::proto::clouddisk::EventPayload event;
    for (auto it = header.constBegin(); it != header.constEnd(); ++it) {
        event.header.emplace(it.key().toStdString(), it.value().toStdString());
    }
    event.event_data = data.toStdString();
    return protocol::serializeThriftStruct(event);
}

void LoopbackPushServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_connectionCount;
        m_client = socket;
        auto buffer = std::make_unique<protocol::KFrameReceiveBuffer>();
        protocol::KFrameReceiveBuffer* raw = buffer.get();
        // The handler captures its own socket, so an authentication answer goes back on the
        // connection that asked, even when a newer client has taken over m_client.
        raw->setFrameHandler(
            [this, socket](protocol::Message& frame, int) { onFrame(socket, frame); });
        // The vector may move the unique_ptrs when it grows, but the buffers stay where they are,
        // so the raw pointer held by the readyRead lambda remains valid.
        m_buffers.push_back(std::move(buffer));
        connect(socket, &QTcpSocket::readyRead, this,
                [socket, raw]() { raw->receive(socket->readAll()); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LoopbackPushServer::onFrame(QTcpSocket* socket, protocol::Message& frame)
{
    if (frame.m_header.m_type == protocol::authMessageType()) {
        ++m_authCount;
        QByteArray bytes;
        // The answer repeats the request's id, and its body is the plain configured text, not an
        // EventPayload as push() builds.
        protocol::Message(protocol::MSGTYPE_SYS_ACK, frame.m_header.m_msgId, m_authAnswer)
            .serialize(bytes);
        socket->write(bytes);
        emit authenticated();
        return;
    }
    m_frames.append(frame);
    emit frameReceived();
}

} // namespace cloud_notify::test
