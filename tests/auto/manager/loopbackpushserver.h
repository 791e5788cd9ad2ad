#pragma once

// A push server on QHostAddress::LocalHost (port chosen by the system) that
// speaks TCP frames with the library's own frame classes. It answers every
// authentication request with the configured text ("OK" unless changed) and
// records the other frames of all clients in arrival order. The test pushes
// through the latest client.

#include "protocol/message.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QtGlobal>

#include <memory>
#include <vector>

class QTcpSocket;

namespace cloud_notify::protocol {
class KFrameReceiveBuffer;
}

namespace cloud_notify::test {

class LoopbackPushServer : public QObject
{
    Q_OBJECT
public:
    explicit LoopbackPushServer(QObject* parent = nullptr);
    ~LoopbackPushServer() override;

    bool listen();
    quint16 port() const;

    void setAuthAnswer(const QByteArray& answer) { m_authAnswer = answer; }
    int connectionCount() const { return m_connectionCount; }
    int authCount() const { return m_authCount; }
    // Frames received apart from authentication requests.
    const QList<protocol::Message>& frames() const { return m_frames; }
    QList<protocol::Message> framesOfType(quint32 type) const;
    void clearFrames() { m_frames.clear(); }

    void push(quint32 type, quint64 msgId, const QByteArray& data,
              const QMap<QByteArray, QByteArray>& header = {});
    void sendFrame(quint32 type, quint64 msgId, const QByteArray& body);
    void sendRaw(const QByteArray& bytes);
    void closeClient();

    static QByteArray payload(const QMap<QByteArray, QByteArray>& header, const QByteArray& data);

signals:
    void authenticated();
    void frameReceived();

private slots:
    void onNewConnection();

private:
    void onFrame(QTcpSocket* socket, protocol::Message& frame);

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    std::vector<std::unique_ptr<protocol::KFrameReceiveBuffer>> m_buffers;
    QList<protocol::Message> m_frames;
    QByteArray m_authAnswer = QByteArrayLiteral("OK");
    int m_connectionCount = 0;
    int m_authCount = 0;
};

} // namespace cloud_notify::test
