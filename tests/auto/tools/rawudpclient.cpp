// SPDX-License-Identifier: Apache-2.0
#include "rawudpclient.h"

#include "protocol/messagetypes.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSignalSpy>

namespace cloud_notify::test {

// Talks to a UDP push server from one socket bound to the local host. Outgoing datagrams carry the
// current session id, and the read handler takes that id from the init responses, so open comes
// first, then startSession, then authentication and business data. Datagrams that parse are kept
// in order of arrival, and links and business pick from that list without removing anything. The
// waits spin the event loop that delivers them.
RawUdpClient::RawUdpClient(protocol::FrameFormat format, QObject* parent)
    : QObject(parent), m_format(format)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &RawUdpClient::_onReadyRead);
}

RawUdpClient::~RawUdpClient() = default;

bool RawUdpClient::open(quint16 serverPort)
{
    m_serverPort = serverPort;
    return m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
}

quint64 RawUdpClient::sendLink(qint64 linkType, quint64 msgId)
{
    // Id 0 asks for a fresh one, so a link packet with the id 0 itself cannot be sent this way.
    const quint64 id = msgId != 0 ? msgId : freshId();
    sendBytes(protocol::buildUdpLinkPacket(m_format, m_sessionId, sid, deviceId, id, linkType));
    return id;
}

void RawUdpClient::sendBusiness(quint32 type, quint64 msgId, const QByteArray& body)
{
    KUdpMessage message(m_format, type, msgId, m_sessionId);
    message.setBody(body);
    sendBytes(message.serialize());
}

void RawUdpClient::sendBytes(const QByteArray& bytes)
{
    m_socket.writeDatagram(bytes, QHostAddress::LocalHost, m_serverPort);
}

quint64 RawUdpClient::sendAuth(const protocol::AuthFields& fields)
{
    const quint64 id = freshId();
    sendBusiness(protocol::authMessageType(m_format), id, protocol::serializeUdpAuth(fields));
    return id;
}

bool RawUdpClient::startSession(int timeoutMs)
{
    // Counted before the request goes out, so that a response kept from an earlier init does not
    // pass for the new one.
    const int before = links(protocol::LinkInitSessionRsp).size();
    sendInit();
    // Creating the spy after the send loses nothing, because the response is only read once wait
    // runs the event loop.
    QSignalSpy spy(this, &RawUdpClient::datagramReceived);
    while (links(protocol::LinkInitSessionRsp).size() == before) {
        if (!spy.wait(timeoutMs)) {
            return false;
        }
    }
    return m_sessionId != 0;
}

bool RawUdpClient::waitForDatagrams(int count, int timeoutMs)
{
    QSignalSpy spy(this, &RawUdpClient::datagramReceived);
    while (m_datagrams.size() < count) {
        // The time-out starts again with each datagram; it limits the silence between two, not the
        // total wait.
        if (!spy.wait(timeoutMs)) {
            return false;
        }
    }
    return true;
}

QList<KUdpMessage> RawUdpClient::links(qint64 linkType) const
{
    QList<KUdpMessage> found;
    for (const KUdpMessage& message : m_datagrams) {
        protocol::UdpServerLink link;
        if (message.msgType() == protocol::MSGTYPE_UDP_LINK && readLink(message, link) &&
            link.type == linkType) {
            found.append(message);
        }
    }
    return found;
}

QList<KUdpMessage> RawUdpClient::business() const
{
    QList<KUdpMessage> found;
    for (const KUdpMessage& message : m_datagrams) {
        if (message.msgType() != protocol::MSGTYPE_UDP_LINK) {
            found.append(message);
        }
    }
    return found;
}

bool RawUdpClient::readLink(const KUdpMessage& message, protocol::UdpServerLink& out)
{
    return protocol::readServerLinkDown(message, out) == protocol::UdpLinkReadResult::Ok;
}

void RawUdpClient::_onReadyRead()
{
    // Reads until the queue is empty, since one readyRead may stand for several datagrams.
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        KUdpMessage message(m_format);
        if (!message.parse(datagram.data())) {
            ++m_unreadable;
            continue;
        }
        protocol::UdpServerLink link;
        if (message.msgType() == protocol::MSGTYPE_UDP_LINK && readLink(message, link) &&
            link.type == protocol::LinkInitSessionRsp && message.sessionId() != 0) {
            // Set before the signal goes out, so startSession already sees the new id when its
            // wait returns.
            m_sessionId = message.sessionId();
        }
        m_datagrams.append(message);
        emit datagramReceived();
    }
}

} // namespace cloud_notify::test
