#pragma once

// An in-process push server on QHostAddress::LocalHost (port chosen by the
// system) that speaks TCP frames of one frame format with the library's own
// frame classes. Frames from all clients are recorded in arrival order; the
// test answers through the latest client. On request the server answers
// authentication frames (of its format's type) itself.

#include "protocol/frameformat.h"
#include "protocol/message.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace cloud_notify::protocol {
class KFrameReceiveBuffer;
}

namespace cloud_notify::test {

class FakePushServer : public QObject
{
    Q_OBJECT
public:
    explicit FakePushServer(protocol::FrameFormat format, QObject* parent = nullptr);
    ~FakePushServer() override;

    // The format of every frame the server reads and writes.
    protocol::FrameFormat format() const { return m_format; }

    bool listen();
    quint16 port() const;
    void close();

    // From now on every authentication frame is acknowledged with `answer`
    // and counted instead of recorded. Until then authentication frames are
    // recorded like any other frame and the test answers them.
    void answerAuthentication(const QByteArray& answer);
    // Authentication frames answered so far.
    int authCount() const { return m_authCount; }

    // Connections accepted so far.
    int connectionCount() const { return m_connectionCount; }
    // The latest client, while it is connected.
    QTcpSocket* client() const { return m_client; }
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

signals:
    void clientConnected();
    void clientDisconnected();
    void frameReceived();

private slots:
    void onNewConnection();

private:
    void onFrame(QTcpSocket* socket, const protocol::Message& frame);

    const protocol::FrameFormat m_format;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    std::vector<std::unique_ptr<protocol::KFrameReceiveBuffer>> m_buffers;
    QList<protocol::Message> m_frames;
    QByteArray m_received;
    QByteArray m_authAnswer;
    bool m_answersAuth = false;
    int m_connectionCount = 0;
    int m_authCount = 0;
};

} // namespace cloud_notify::test
