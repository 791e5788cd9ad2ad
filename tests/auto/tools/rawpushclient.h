// SPDX-License-Identifier: Apache-2.0
#pragma once

// A bare TCP frame client for the push server tests: it frames and cuts the
// stream of one frame format with the library's own Message and receive
// buffer, so that whatever the server writes is read the way the client
// library reads it.

#include "protocol/errorinfo.h"
#include "protocol/frameformat.h"
#include "protocol/message.h"
#include "protocol/payloadcodec.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpSocket>

#include <memory>

namespace cloud_notify::protocol {
class KFrameReceiveBuffer;
}

namespace cloud_notify::test {

class RawPushClient : public QObject
{
    Q_OBJECT
public:
    explicit RawPushClient(protocol::FrameFormat format, QObject* parent = nullptr);
    ~RawPushClient() override;

    bool connectTo(quint16 port, int timeoutMs = 5000);
    bool isConnected() const;
    void close();

    void sendFrame(quint32 type, quint64 msgId, const QByteArray& body);
    void sendBytes(const QByteArray& bytes);
    // An authentication request of the client's format; returns its id.
    quint64 sendAuth(const protocol::AuthFields& fields);

    // Waits until at least `count` frames have arrived in all.
    bool waitForFrames(int count, int timeoutMs = 5000);
    bool waitForDisconnect(int timeoutMs = 5000);

    QList<protocol::Message> frames() const { return m_frames; }
    QList<protocol::ErrorInfo> streamErrors() const { return m_errors; }
    int readCount() const { return m_reads; }
    void clearFrames() { m_frames.clear(); }

signals:
    void frameReceived();
    void disconnected();

private:
    const protocol::FrameFormat m_format;
    QTcpSocket m_socket;
    std::unique_ptr<protocol::KFrameReceiveBuffer> m_buffer;
    QList<protocol::Message> m_frames;
    QList<protocol::ErrorInfo> m_errors;
    int m_reads = 0;
    quint64 m_nextId = 1;
};

} // namespace cloud_notify::test
