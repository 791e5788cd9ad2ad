#include "fakepushserver.h"

#include "protocol/eventpayload_types.h"
#include "protocol/kframereceivebuffer.h"
#include "protocol/messagetypes.h"
#include "protocol/thriftserialization.h"

#include <QTcpSocket>

namespace cloud_notify::test {

FakePushServer::FakePushServer(protocol::FrameFormat format, QObject* parent)
    : QObject(parent), m_format(format)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakePushServer::onNewConnection);
}

FakePushServer::~FakePushServer() = default;

bool FakePushServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 FakePushServer::port() const
{
    return m_server.serverPort();
}

void FakePushServer::close()
{
    m_server.close();
}

void FakePushServer::answerAuthentication(const QByteArray& answer)
{
    m_authAnswer = answer;
    m_answersAuth = true;
}

QList<protocol::Message> FakePushServer::framesOfType(quint32 type) const
{
    QList<protocol::Message> result;
    for (const protocol::Message& frame : m_frames) {
        if (frame.m_header.m_type == type) {
            result.append(frame);
        }
    }
    return result;
}

void FakePushServer::sendFrame(quint32 type, quint64 msgId, const QByteArray& body)
{
    QByteArray bytes;
    protocol::Message(m_format, type, msgId, body).serialize(bytes);
    sendRaw(bytes);
}

void FakePushServer::sendRaw(const QByteArray& bytes)
{
    if (m_client) {
        m_client->write(bytes);
        m_client->flush();
    }
}

void FakePushServer::push(quint32 type, quint64 msgId, const QByteArray& data,
                          const QMap<QByteArray, QByteArray>& header)
{
    sendFrame(type, msgId, payload(header, data));
}

void FakePushServer::closeClient()
{
    if (m_client) {
        m_client->close();
    }
}

QByteArray FakePushServer::payload(const QMap<QByteArray, QByteArray>& header,
                                   const QByteArray& data)
{
    cloudnotify::proto::clouddisk::EventPayload event;
    for (auto it = header.constBegin(); it != header.constEnd(); ++it) {
        event.header.emplace(it.key().toStdString(), it.value().toStdString());
    }
    event.event_data = data.toStdString();
    return protocol::serializeThriftStruct(event);
}

void FakePushServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_connectionCount;
        m_client = socket;
        m_received.clear();
        auto buffer = std::make_unique<protocol::KFrameReceiveBuffer>(m_format);
        buffer->setFrameHandler(
            [this, socket](protocol::Message& frame, int) { onFrame(socket, frame); });
        protocol::KFrameReceiveBuffer* reader = buffer.get();
        m_buffers.push_back(std::move(buffer));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, reader] {
            const QByteArray bytes = socket->readAll();
            if (socket == m_client) {
                m_received.append(bytes);
            }
            reader->receive(bytes);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            socket->deleteLater();
            emit clientDisconnected();
        });
        emit clientConnected();
    }
}

void FakePushServer::onFrame(QTcpSocket* socket, const protocol::Message& frame)
{
    if (m_answersAuth && frame.m_header.m_type == protocol::authMessageType(m_format)) {
        ++m_authCount;
        QByteArray bytes;
        protocol::Message(m_format, protocol::MSGTYPE_SYS_ACK, frame.m_header.m_msgId, m_authAnswer)
            .serialize(bytes);
        socket->write(bytes);
        return;
    }
    m_frames.append(frame);
    emit frameReceived();
}

} // namespace cloud_notify::test
