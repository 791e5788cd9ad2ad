// SPDX-License-Identifier: Apache-2.0
#pragma once

// The TCP push server of the reference server. It speaks one frame variant
// (secure: 25-byte headers, version 3, auth type 7173; plain: 24 bytes,
// version 1, auth type 1), set before clients connect; it authenticates clients, pushes
// messages, records the clients' acknowledgements, answers heartbeats and
// answers upstream business data under the same message id. Bound to
// 127.0.0.1 only.
//
// Message ids of the frames the server starts count up from 2^32, so they
// never meet the ids a client in the same process takes for its requests.
//
// Pushes made while no client is authenticated wait in an offline queue
// (bounded; the oldest entry gives way) and go to the next client that
// authenticates, before the scripted pushes.
//
// Every read from a client and every frame in it is announced (dataReceived,
// frameReceived) before the session acts on it; with PushFaults::passive the
// sessions then answer nothing, and the one who drives the server writes to a
// session of its choice (sendFrameTo, sendRawTo, dropSession).

#include "protocol/frameformat.h"
#include "protocol/message.h"
#include "protocol/messageitem.h"
#include "tools/refserver/cipherspec.h"
#include "tools/refserver/kdeadpeerlimit.h"
#include "tools/refserver/kservercipher.h"
#include "tools/refserver/pushcontent.h"
#include "tools/refserver/pushfaults.h"
#include "tools/refserver/pushrecords.h"
#include "tools/refserver/kredeliverystore.h"
#include "tools/refserver/pushtokentable.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <random>

namespace cloud_notify::refserver {

class KPcapWriter;
class KPushSession;

class KPushServer : public QObject
{
    Q_OBJECT
public:
    // The response to upstream business data: header map and event data.
    using Responder = PushContent::Responder;

    static constexpr quint64 kFirstMessageId = Q_UINT64_C(0x100000000);
    static constexpr int kMaxOfflineQueue = 1000;
    static constexpr int kMaxRecords = 10000;

    explicit KPushServer(QObject* parent = nullptr);
    ~KPushServer() override;

    bool listen(quint16 port = 0);
    quint16 port() const;
    bool isListening() const;
    void close(); // stops listening and drops every connection

    // The frame variant of the connections accepted from now on.
    void setFrameFormat(protocol::FrameFormat format) { m_frameFormat = format; }
    protocol::FrameFormat frameFormat() const { return m_frameFormat; }
    bool secure() const { return protocol::isSecure(m_frameFormat); }

    // --- authentication ---------------------------------------------------
    // Without channel security the client's sid must equal this (empty: any).
    void setExpectedSid(const QString& sid) { m_expectedSid = sid; }
    QString expectedSid() const { return m_expectedSid; }
    // With channel security the client's authToken must be one the login
    // endpoint issued (on by default).
    void setTokenCheck(bool on) { m_tokenCheck = on; }
    bool tokenCheck() const { return m_tokenCheck; }
    void addToken(const QString& token, bool encrypted);
    // Whether a token is known, and if so whether its sessions are encrypted.
    bool lookupToken(const QString& token, bool* encrypted) const;
    // Header "channel_name" of the secure authentication answer (empty: none).
    void setChannelName(const QString& name) { m_channelName = name; }
    QString channelName() const { return m_channelName; }
    // The cipher of encrypted sessions (those whose token came with
    // "EncryptInfo"; with the token check off, every secure session when a
    // cipher is set).
    void setCipher(const CipherSpec& spec) { m_cipher = KServerCipher(spec); }
    const KServerCipher& cipher() const { return m_cipher; }
    // Where the sessions accepted from now on record their traffic (null: nowhere).
    void setPcapWriter(std::shared_ptr<KPcapWriter> writer) { m_pcap = std::move(writer); }
    const std::shared_ptr<KPcapWriter>& pcapWriter() const { return m_pcap; }

    // --- behaviour ----------------------------------------------------------
    // Restarts the acknowledgement-loss draws.
    void setFaults(const PushFaults& faults)
    {
        m_faults = faults;
        m_ackLossRandom.seed(1);
    }
    // One draw against PushFaults::ackLossPercent: true when the
    // acknowledgement is to be lost.
    bool drawAckLoss();
    int acksLost() const { return m_acksLost; }
    // Unacknowledged pushes (of push() and the offline queue) written again
    // on the client's next authenticated connection; off by default.
    KRedeliveryStore& redelivery() { return m_redelivery; }
    const KRedeliveryStore& redelivery() const { return m_redelivery; }
    const PushFaults& faults() const { return m_faults; }
    // Default: header {"request_type": "<type>"}, event data = the request data.
    void setResponder(Responder responder);
    protocol::MessageItem respond(quint32 type, const QByteArray& data) const;
    void setScript(const QList<ScriptedPush>& script) { m_script = script; }
    QList<ScriptedPush> script() const { return m_script; }
    void setQueueWhileOffline(bool on) { m_queueWhileOffline = on; }
    // For connections accepted from now on.
    void setDeadPeerLimit(const KDeadPeerLimit& limit) { m_deadPeerLimit = limit; }
    const KDeadPeerLimit& deadPeerLimit() const { return m_deadPeerLimit; }

    // --- pushing -------------------------------------------------------------
    // To every authenticated client, or into the offline queue. Returns the
    // message id, 0 when the message went nowhere (silent, or no client and no
    // queueing).
    quint64 push(quint32 type, const protocol::MessageItem& item);
    // A message whose event data has `size` bytes (a repeating pattern).
    quint64 pushSized(quint32 type, int size);
    static protocol::MessageItem sizedItem(int size) { return PushContent::sizedItem(size); }
    // Frames written as given, to every connected client (authenticated or
    // not). False when there was none.
    bool sendRaw(const QByteArray& bytes);
    bool sendBadHeader(BadHeader kind);
    void dropAll(bool abortive = false);
    // To one session, written to the system at once: a frame of the
    // session's format with this body as given (never encrypted), or bytes as
    // given. False when the session is gone or nothing was written.
    bool sendFrameTo(int session, quint32 type, quint64 msgId, const QByteArray& body);
    bool sendRawTo(int session, const QByteArray& bytes);
    // False when the session is gone.
    bool dropSession(int session, bool abortive = false);
    // A flood (PushFaults::floodPushes) or endless garbage
    // (PushFaults::endlessGarbage) on every authenticated client now; the
    // faults decide what later authentications get. Each returns the number
    // of clients it started on.
    int startFlood(qint64 count, quint32 type, int size, int perTurn = 256);
    void stopFloods();
    int startGarbage();
    void stopGarbage();
    quint64 nextMessageId() { return m_nextMessageId++; }
    int offlineQueueSize() const { return m_offlineQueue.size(); }

    // --- observation -----------------------------------------------------------
    // The session of the connection accepted last (0 before the first); it
    // may have closed since.
    int latestSession() const { return m_nextSessionId - 1; }
    bool isConnected(int session) const;
    int connectionCount() const;
    int authenticatedCount() const;
    QList<AuthRecord> auths() const { return m_auths; }
    QList<AckRecord> acks() const { return m_acks; }
    QList<BusinessRecord> businessData() const { return m_business; }
    int heartbeatCount() const { return m_heartbeats; }
    int connectionsAccepted() const { return m_accepted; }
    bool isAcked(quint64 msgId) const;
    void clearRecords();

signals:
    // Bytes as read from a client, then each complete frame of them.
    void dataReceived(int session, const QByteArray& bytes);
    void frameReceived(int session, const cloud_notify::protocol::Message& frame);
    void clientConnected(int session);
    void clientAuthenticated(int session, bool encrypted);
    void authRefused(int session, const QString& answer);
    void clientDisconnected(int session);
    void ackRecorded(quint64 msgId, quint32 pushedType);
    void businessDataReceived(quint64 msgId, quint32 type, const QByteArray& data);
    void heartbeatReceived(int session);
    void pushSent(int session, quint64 msgId, quint32 type);
    // The client's stream could not be read (the connection is then closed),
    // or a body could not be decrypted.
    void protocolError(int session, const QString& what);

private slots:
    void onNewConnection();

private:
    struct QueuedPush
    {
        quint64 msgId = 0;
        quint32 type = 0;
        protocol::MessageItem item;
    };

    void _attach(KPushSession* session);
    // Writes a push to the session and holds it for redelivery.
    bool _pushTo(KPushSession* session, quint64 msgId, quint32 type,
                 const protocol::MessageItem& item);
    void _onAuthenticated(KPushSession* session, const AuthRecord& record);
    template <typename T> void _record(QList<T>& list, const T& value);

    QTcpServer m_server;
    protocol::FrameFormat m_frameFormat = protocol::FrameFormat::Plain;
    QMap<int, QPointer<KPushSession>> m_sessions;
    int m_nextSessionId = 1;
    int m_accepted = 0;
    quint64 m_nextMessageId = kFirstMessageId;

    QString m_expectedSid;
    bool m_tokenCheck = true;
    PushTokenTable m_tokens;
    QString m_channelName;
    KServerCipher m_cipher;
    PushFaults m_faults;
    PushContent m_content;
    QList<ScriptedPush> m_script;
    bool m_queueWhileOffline = true;
    KDeadPeerLimit m_deadPeerLimit;
    QList<QueuedPush> m_offlineQueue;
    KRedeliveryStore m_redelivery;
    // The client (device id) of each authenticated session.
    QHash<int, QString> m_clientOf;
    std::mt19937 m_ackLossRandom{1};
    int m_acksLost = 0;

    std::shared_ptr<KPcapWriter> m_pcap;

    QList<AuthRecord> m_auths;
    QList<AckRecord> m_acks;
    QList<BusinessRecord> m_business;
    int m_heartbeats = 0;
};

} // namespace cloud_notify::refserver
