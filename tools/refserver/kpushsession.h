#pragma once

// One client connection of the push server: cuts the client's stream into
// frames, answers authentication, heartbeats and business data, records
// acknowledgements, and writes pushes, each as the server's faults say. Every
// read and every frame read is announced before the session acts on it.

#include "protocol/kframereceivebuffer.h"
#include "protocol/message.h"
#include "protocol/messageitem.h"
#include "tools/refserver/pushfaults.h"
#include "tools/refserver/pushrecords.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTimer>

class QTcpSocket;

namespace cloud_notify::refserver {

class KPushServer;

class KPushSession : public QObject
{
    Q_OBJECT
public:
    // Takes over the connected socket; the server outlives the session.
    KPushSession(int id, QTcpSocket* socket, KPushServer* server);
    ~KPushSession() override;

    int id() const { return m_id; }
    bool isConnected() const;
    bool isAuthenticated() const { return m_authenticated; }
    bool isEncrypted() const { return m_encrypted; }
    int framesWritten() const { return m_framesWritten; }
    int writeCalls() const { return m_writeCalls; }

    // Writes a pushed message (encrypted when the session is). False when
    // nothing was written (silent, or not connected).
    bool push(quint64 msgId, quint32 type, const protocol::MessageItem& item);
    bool sendRaw(const QByteArray& bytes);
    // A frame of the session's format with this body as given (never
    // encrypted).
    bool sendFrame(quint32 type, quint64 msgId, const QByteArray& body);
    bool sendBadHeader(BadHeader kind, quint64 msgId);
    // Hands what waits to be written to the system now rather than on the
    // next turn of the event loop.
    void flush();
    void drop(bool abortive);

signals:
    // Bytes as read from the client, then each complete frame of them.
    void dataRead(int session, const QByteArray& bytes);
    void frameRead(int session, const cloud_notify::protocol::Message& frame);
    void authenticated(cloud_notify::refserver::KPushSession* session, const AuthRecord& record);
    void authRefused(cloud_notify::refserver::KPushSession* session, const AuthRecord& record);
    void acked(const AckRecord& record);
    void businessData(const BusinessRecord& record);
    void heartbeat(int session);
    void pushed(int session, quint64 msgId, quint32 type);
    void protocolError(int session, const QString& what);
    void closed(int session);

private slots:
    void onReadyRead();
    void onDisconnected();
    void onWriteTick();

private:
    void _onFrame(protocol::Message& frame);
    void _onAuth(const protocol::Message& frame);
    void _onAck(const protocol::Message& frame);
    void _onHeartbeat(const protocol::Message& frame);
    void _onBusiness(const protocol::Message& frame);
    bool _writeFrame(quint32 type, quint64 msgId, const QByteArray& body);
    bool _writeCounted(const QByteArray& bytes);
    void _closeIfDrained();

    const int m_id;
    QTcpSocket* m_socket;
    KPushServer* m_server;
    const protocol::FrameFormat m_format;
    protocol::KFrameReceiveBuffer m_buffer;
    bool m_authenticated = false;
    bool m_encrypted = false;
    bool m_closed = false;
    int m_framesWritten = 0;
    int m_writeCalls = 0;
    bool m_closeWhenDrained = false;
    QByteArray m_outgoing;
    QTimer m_writeTimer;
    // Pushed message ids awaiting their acknowledgement, with their type.
    QHash<quint64, quint32> m_unacked;
};

} // namespace cloud_notify::refserver
