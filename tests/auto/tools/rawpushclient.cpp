// SPDX-License-Identifier: Apache-2.0
#include "rawpushclient.h"

#include "protocol/kframereceivebuffer.h"
#include "protocol/messagetypes.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSignalSpy>

namespace cloud_notify::test {

using protocol::Message;

// Gives a test a plain socket to a push server on the local host. Bytes that arrive go from the
// socket into the receive buffer, which hands back whole frames or a stream error, and both are
// kept in lists for the test to read. The wait methods run an event loop, and that is what lets
// the readyRead handler fill those lists, so call connectTo first and then wait before looking at
// frames.
RawPushClient::RawPushClient(protocol::FrameFormat format, QObject* parent)
    : QObject(parent), m_format(format),
      m_buffer(std::make_unique<protocol::KFrameReceiveBuffer>(format))
{
    m_buffer->setFrameHandler([this](Message& frame, int) {
        m_frames.append(frame);
        emit frameReceived();
    });
    m_buffer->setOutOfStepHandler(
        [this](const protocol::ErrorInfo& error, quint32, quint64) { m_errors.append(error); });
    connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
        // Counts reads, not frames: one read may bring several frames or only part of one.
        ++m_reads;
        m_buffer->receive(m_socket.readAll());
    });
    connect(&m_socket, &QTcpSocket::disconnected, this, &RawPushClient::disconnected);
}

RawPushClient::~RawPushClient() = default;

bool RawPushClient::connectTo(quint16 port, int timeoutMs)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    return m_socket.waitForConnected(timeoutMs);
}

bool RawPushClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void RawPushClient::close()
{
    m_socket.abort();
}

void RawPushClient::sendFrame(quint32 type, quint64 msgId, const QByteArray& body)
{
    QByteArray bytes;
    Message(m_format, type, msgId, body).serialize(bytes);
    m_socket.write(bytes);
    m_socket.flush();
}

void RawPushClient::sendBytes(const QByteArray& bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

quint64 RawPushClient::sendAuth(const protocol::AuthFields& fields)
{
    const quint64 id = m_nextId++;
    sendFrame(protocol::authMessageType(m_format), id, protocol::serializeAuth(fields));
    return id;
}

bool RawPushClient::waitForFrames(int count, int timeoutMs)
{
    QSignalSpy spy(this, &RawPushClient::frameReceived);
    QElapsedTimer timer;
    timer.start();
    while (m_frames.size() < count) {
        // The limit covers the whole wait, not each gap: with 5000 ms allowed and 1200 gone, the
        // next wait gets 3800.
        const int left = timeoutMs - int(timer.elapsed());
        if (left <= 0 || !spy.wait(left)) {
            return m_frames.size() >= count;
        }
    }
    return true;
}

bool RawPushClient::waitForDisconnect(int timeoutMs)
{
    // A socket that is already closed emits no second disconnected signal, so a wait for it would
    // run into the time-out.
    if (m_socket.state() == QAbstractSocket::UnconnectedState) {
        return true;
    }
    QSignalSpy spy(&m_socket, &QTcpSocket::disconnected);
    return spy.wait(timeoutMs) || m_socket.state() == QAbstractSocket::UnconnectedState;
}

} // namespace cloud_notify::test
