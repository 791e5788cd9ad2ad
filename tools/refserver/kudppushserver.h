// SPDX-License-Identifier: Apache-2.0
#pragma once

// The UDP push server of the reference server, bound to 127.0.0.1. It speaks
// one header variant (secure: 34-byte headers, version 6, auth type 7173;
// plain: 33 bytes, version 2, auth type 1), set before clients send.
//
// A session is a client endpoint (address and port) that sent an init
// request; each init answered gives it a new nonzero 64-bit session id, which
// the server's datagrams to it carry in the header. The server answers init
// requests and up detections with the session parameters, absorbs
// heartbeats, sends down detections and the down close session on command
// (and checks the answers to the detections), authenticates clients as the
// TCP push server does, pushes messages and resends them until they are
// acknowledged, and answers upstream business data under its id.
//
// Message ids of the datagrams the server starts count up from 2^32, so they
// never meet the ids a client in the same process takes for its requests.
//
// Every parsed datagram is announced (datagramReceived) before the server
// acts on it, including those seeded loss then swallows; with
// UdpFaults::passive the server answers nothing and the one who drives it
// writes what it wants (sendLinkTo, sendLinkRaw, sendBusinessTo,
// sendDatagramTo).
//
// Memory stays bounded whatever a client sends: sessions, records, the
// outstanding detections and the resend queue are capped (the oldest entry
// gives way), and a flood is read in batches, one per turn of the event loop.

#include "protocol/frameformat.h"
#include "protocol/kudpmessage.h"
#include "protocol/messageitem.h"
#include "tools/refserver/cipherspec.h"
#include "tools/refserver/kredeliverystore.h"
#include "tools/refserver/kservercipher.h"
#include "tools/refserver/kudpsessionfile.h"
#include "tools/refserver/pushcontent.h"
#include "tools/refserver/pushrecords.h"
#include "tools/refserver/pushtokentable.h"
#include "tools/refserver/udpfaults.h"
#include "tools/refserver/udprecords.h"
#include "tools/refserver/udpsessionparams.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QTimer>
#include <QUdpSocket>

#include <array>

#include <functional>
#include <memory>
#include <random>

class QNetworkDatagram;

namespace cloud_notify::refserver {

class KPcapWriter;

class KUdpPushServerTestAccess;

class KUdpPushServer : public QObject
{
    Q_OBJECT
    friend class KUdpPushServerTestAccess;

public:
    // The response to upstream business data: header map and event data.
    using Responder = PushContent::Responder;

    static constexpr quint64 kFirstMessageId = Q_UINT64_C(0x100000000);
    static constexpr int kMaxSessions = 1024;
    static constexpr int kMaxRecords = 10000;
    static constexpr int kMaxPendingPushes = 4096;
    static constexpr int kMaxOutstandingDetections = 64;
    // Datagrams read per turn of the event loop.
    static constexpr int kDatagramsPerTurn = 64;
    static constexpr int kDefaultResendIntervalMs = 1000;
    static constexpr int kDefaultMaxPushAttempts = 5;
    // A datagram of a session this server does not know (it was restarted,
    // or gave the session up) is answered with a down close session under
    // that session id, so that the client starts a new one at once instead
    // of after its silence limit. One answer per source in this time, for at
    // most this many sources at once: no flood is made bigger.
    static constexpr int kUnknownSessionAnswerIntervalMs = 1000;
    static constexpr int kMaxUnknownSessionSources = 4096;

    explicit KUdpPushServer(QObject* parent = nullptr);
    ~KUdpPushServer() override;

    bool listen(quint16 port = 0);
    quint16 port() const;
    bool isListening() const;
    // Stops listening and forgets every session and pending push (records
    // stay).
    void close();

    void setFrameFormat(protocol::FrameFormat format) { m_frameFormat = format; }
    protocol::FrameFormat frameFormat() const { return m_frameFormat; }
    bool secure() const { return protocol::isSecure(m_frameFormat); }

    // --- the session table across restarts ---------------------------------
    // Where the sessions with a session id and the tokens are written as
    // they change (empty path: nowhere; KUdpSessionFile). close() writes what it drops: a stopped
    // server's clients still hold their sessions.
    void setSessionFile(const QString& path);
    // Takes the file's tokens into the token table and sends every session
    // of the file that this server does not have a down close session under
    // its remembered id (as to a datagram of an unknown session,
    // unknownSessionAnswered each), then writes the current table over the
    // file. Call it once listening; returns the notices sent.
    int announceRestart();

    // --- session parameters and faults ------------------------------------
    void setSessionParams(const UdpSessionParams& params) { m_params = params; }
    UdpSessionParams sessionParams() const { return m_params; }
    // Restarts the loss draws from faults.lossSeed.
    void setFaults(const UdpFaults& faults);
    const UdpFaults& faults() const { return m_faults; }

    // --- authentication (as the TCP push server) --------------------------
    void setExpectedSid(const QString& sid) { m_expectedSid = sid; }
    QString expectedSid() const { return m_expectedSid; }
    void setTokenCheck(bool on) { m_tokenCheck = on; }
    bool tokenCheck() const { return m_tokenCheck; }
    void addToken(const QString& token, bool encrypted);
    bool lookupToken(const QString& token, bool* encrypted) const;
    void setChannelName(const QString& name) { m_channelName = name; }
    QString channelName() const { return m_channelName; }
    void setCipher(const CipherSpec& spec) { m_cipher = KServerCipher(spec); }
    const KServerCipher& cipher() const { return m_cipher; }
    // Where the datagrams read and written from now on are recorded (null: nowhere).
    void setPcapWriter(std::shared_ptr<KPcapWriter> writer) { m_pcap = std::move(writer); }
    // Default: header {"request_type": "<type>"}, event data = the request data.
    void setResponder(Responder responder);
    protocol::MessageItem respond(quint32 type, const QByteArray& data) const;

    // --- pushing ---------------------------------------------------------------
    // Pushes are resent every resendIntervalMs until acknowledged, at most
    // maxPushAttempts writes in all (at least 1).
    void setResendIntervalMs(int ms) { m_resendIntervalMs = qMax(1, ms); }
    int resendIntervalMs() const { return m_resendIntervalMs; }
    void setMaxPushAttempts(int attempts) { m_maxPushAttempts = qMax(1, attempts); }
    int maxPushAttempts() const { return m_maxPushAttempts; }
    // To every authenticated session (encrypted where the session is).
    // Returns the message id, 0 when no session got it.
    quint64 push(quint32 type, const protocol::MessageItem& item);
    // A message whose event data has `size` bytes (a repeating pattern).
    quint64 pushSized(quint32 type, int size);
    // A push to every authenticated session whose header carries another
    // session id than the session's; never resent. Returns the message id,
    // 0 when no session got it.
    quint64 pushForeignSession(quint32 type, const protocol::MessageItem& item);
    int pendingPushCount() const { return m_pending.size(); }
    // Pushes given up or left pending when a session ended, written again
    // on the client's next authenticated session; off by default.
    KRedeliveryStore& redelivery() { return m_redelivery; }
    const KRedeliveryStore& redelivery() const { return m_redelivery; }
    quint64 nextMessageId() { return m_nextMessageId++; }

    // --- writing to one session ---------------------------------------------
    // Each returns false when the session is unknown or nothing was written.
    // A link datagram with the session's current session id in the header.
    bool sendLinkTo(int session, qint64 linkType, quint64 msgId, const UdpSessionParams& params);
    // The same with any session id in the header and any body version (null:
    // the library's).
    bool sendLinkRaw(int session, quint64 sessionIdInHeader, quint64 msgId, qint64 linkType,
                     const UdpSessionParams& params, const QString& bodyVersion = QString());
    // A business datagram with this body as given (never encrypted).
    bool sendBusinessTo(int session, quint32 type, quint64 msgId, const QByteArray& body);
    bool sendDatagramTo(int session, const QByteArray& bytes);
    // These datagrams (all but the last of one size, at most 64) as one
    // segmented send (UDP_SEGMENT, through the library's batch writer), as a
    // server that batches a burst writes it: the kernel hands the run whole
    // to a receiver that takes coalesced reads and cuts it up for one that
    // does not. False where the kernel does not segment them (nothing is
    // written, or a refused run went as single datagrams).
    bool sendDatagramRunTo(int session, const QList<QByteArray>& datagrams);
    // The same from any bound IPv4 socket to an IPv4 address.
    static bool writeSegmented(QUdpSocket& socket, const QHostAddress& address, quint16 port,
                               const QList<QByteArray>& datagrams);
    // A down detection (33, 38 or 40) under a fresh message id, with the
    // session parameters; the answer is checked (id + 1, type 34, 39 or 41)
    // and recorded. Returns the message id, 0 when nothing was written.
    quint64 downDetect(int session, qint64 linkType);
    // A down close session (37): the session then counts as ended until the
    // client sends its next init. Returns the message id, 0 when nothing was
    // written.
    quint64 downCloseSession(int session);

    // --- observation -------------------------------------------------------------
    // The session that sent the latest init request (0 before the first).
    int latestSession() const { return m_latestSession; }
    bool hasSession(int session) const { return m_sessions.contains(session); }
    // The session's current session id, 0 while none (or unknown).
    quint64 sessionId(int session) const;
    int sessionCount() const { return m_sessions.size(); }
    bool isAuthenticated(int session) const;
    int authenticatedCount() const;
    QPair<QHostAddress, quint16> clientEndpoint(int session) const;
    bool isAcked(quint64 msgId) const;
    QList<AuthRecord> auths() const { return m_auths; }
    QList<AckRecord> acks() const { return m_acks; }
    QList<BusinessRecord> businessData() const { return m_business; }
    QList<UdpCloseRecord> closeRequests() const { return m_closes; }
    QList<UdpInitRecord> inits() const { return m_inits; }
    QList<UdpDetectRecord> detections() const { return m_detections; }
    int heartbeatCount() const { return m_heartbeats; }
    // Down close sessions sent for datagrams of unknown sessions.
    int unknownSessionAnswers() const { return m_unknownSessionAnswers; }
    int upDetectCount() const { return m_upDetects; }
    // Datagrams seeded loss swallowed, per kind.
    int lostCount(UdpLossKind kind) const { return m_lost[size_t(kind)]; }
    // Pushes given up after their last attempt.
    int pushesGivenUp() const { return m_givenUp; }
    // Datagrams read in all (parsed or not).
    qint64 datagramsRead() const { return m_datagramsRead; }
    void clearRecords();

signals:
    // Every parsed datagram of the server's format, before the server acts
    // on it (session 0: from an endpoint that is no session).
    void datagramReceived(int session, const cloud_notify::KUdpMessage& message);
    void initReceived(int session, quint64 msgId);
    void sessionStarted(int session, quint64 sessionId);
    void heartbeatReceived(int session);
    void upDetectReceived(int session, quint64 msgId);
    // The answer to a down detection: the detection's link type and message
    // id, and whether the answer had id + 1 and the right type.
    void detectAnswered(int session, qint64 linkType, quint64 msgId, bool correct);
    void closeRequestReceived(int session, const QString& deviceId);
    void clientAuthenticated(int session, bool encrypted);
    void authRefused(int session, const QString& answer);
    void ackRecorded(quint64 msgId, quint32 pushedType);
    void businessDataReceived(quint64 msgId, quint32 type, const QByteArray& data);
    // attempt: 1 for the first write, then each resend.
    void pushSent(int session, quint64 msgId, quint32 type, int attempt);
    void pushGivenUp(int session, quint64 msgId, quint32 type);
    // A datagram seeded loss swallowed.
    void datagramLost(int session, cloud_notify::refserver::UdpLossKind kind, quint64 msgId);
    // A datagram that could not be read or did not belong, or a body that
    // did not decrypt.
    void protocolError(int session, const QString& what);
    // A down close session went to address:port for its unknown session id.
    void unknownSessionAnswered(const QHostAddress& address, quint16 port, quint64 sessionId);

private slots:
    void onReadyRead();
    void onResendTimeout();

private:
    struct Session
    {
        int id = 0;
        QHostAddress address;
        quint16 port = 0;
        quint64 sessionId = 0;
        bool authenticated = false;
        bool encrypted = false;
        // A client that keeps decrypting every business body from its first
        // encrypted authentication on, in the later sessions of its socket
        // too, says so by the sid of its later link packets, another than
        // before. So the answers to its later authentications go encrypted:
        // clientDecrypts is set by an encrypted authentication, and by an
        // init whose sid differs from the one of the session that
        // authenticated it first (plainSid). A client that starts each
        // session in plain text sends the first sid again and is answered
        // in plain text. A close request forgets both: the next client on
        // the endpoint is a new one.
        bool clientDecrypts = false;
        QByteArray initSid;  // of the current session's init request
        QByteArray plainSid; // of the init before the first encrypted authentication
        QString deviceId;
        // The device id of the session's authentication, for redelivery.
        QString client;
        quint64 lastActive = 0; // turn counter, for eviction
        QList<UdpDetectRecord> outstanding;
    };
    using Endpoint = QPair<QString, quint16>;

    void _readBatch();
    // The down close session for a datagram of an unknown session id, within
    // the per-source limit; false when it was not sent.
    bool _answerUnknownSession(const QHostAddress& address, quint16 port, quint64 sessionId);
    // Writes the down close session under `sessionId` to address:port.
    bool _sendCloseNotice(const QHostAddress& address, quint16 port, quint64 sessionId);
    // The session table goes to the session file once the event loop turns.
    void _sessionsChanged();
    void _saveSessions();
    void _onDatagram(const QNetworkDatagram& datagram);
    void _onLink(Session* session, const KUdpMessage& message);
    void _onInit(Session* session, const QHostAddress& address, quint16 port,
                 const KUdpMessage& message, const QByteArray& sid, const QString& deviceId);
    void _onDetectAnswer(Session& session, qint64 answerType, quint64 msgId);
    void _onClose(Session& session, const KUdpMessage& message, const QString& deviceId);
    void _onAuth(Session& session, const KUdpMessage& message);
    void _onAck(Session& session, const KUdpMessage& message);
    void _onBusiness(Session& session, const KUdpMessage& message);
    bool _lose(UdpLossKind kind, int session, quint64 msgId);
    Session* _newSession(const QHostAddress& address, quint16 port);
    void _endSession(Session& session);
    void _dropPending(int session);
    bool _write(const Session& session, const QByteArray& bytes);
    bool _writePush(Session& session, quint64 msgId, quint32 type,
                    const protocol::MessageItem& item, quint64 sessionIdInHeader);
    bool _writePending(UdpPendingPush& pending);
    // One message id to every authenticated session; 0 when none was written.
    quint64 _pushToAuthenticated(quint32 type, const protocol::MessageItem& item,
                                 bool foreignSession);
    void _armResend();
    void _resend(bool all);
    template <typename T> void _record(QList<T>& list, const T& value);
    quint64 _newSessionId();

    QUdpSocket m_socket;
    QTimer m_readTimer;   // 0 ms: the next batch of a flood
    QTimer m_resendTimer; // single-shot, armed for the earliest pending push
    QTimer m_saveTimer;   // single-shot, 0 ms: the session file after a change
    KUdpSessionFile m_sessionFile;
    QElapsedTimer m_clock;
    protocol::FrameFormat m_frameFormat = protocol::FrameFormat::Plain;
    UdpSessionParams m_params;
    UdpFaults m_faults;
    std::mt19937 m_lossRandom;

    QMap<int, Session> m_sessions;
    QHash<Endpoint, int> m_sessionByEndpoint;
    int m_nextSession = 1;
    int m_latestSession = 0;
    quint64 m_turn = 0;
    quint64 m_nextMessageId = kFirstMessageId;

    QString m_expectedSid;
    bool m_tokenCheck = true;
    PushTokenTable m_tokens;
    QString m_channelName;
    KServerCipher m_cipher;
    PushContent m_content;

    int m_resendIntervalMs = kDefaultResendIntervalMs;
    int m_maxPushAttempts = kDefaultMaxPushAttempts;
    // Keyed by message id; a push to several sessions has one entry each.
    QMultiMap<quint64, UdpPendingPush> m_pending;
    KRedeliveryStore m_redelivery;

    std::shared_ptr<KPcapWriter> m_pcap;

    QList<AuthRecord> m_auths;
    QList<AckRecord> m_acks;
    QList<BusinessRecord> m_business;
    QList<UdpCloseRecord> m_closes;
    QList<UdpInitRecord> m_inits;
    QList<UdpDetectRecord> m_detections;
    // Types of the latest pushes by message id, for the acknowledgement
    // records (bounded like the records).
    QHash<quint64, quint32> m_pushedTypes;
    QList<quint64> m_pushedOrder;
    int m_heartbeats = 0;
    int m_unknownSessionAnswers = 0;
    // When each source was last answered for an unknown session (m_clock ms).
    QHash<Endpoint, qint64> m_unknownSessionAnswered;
    int m_upDetects = 0;
    std::array<int, kUdpLossKindCount> m_lost{};
    int m_givenUp = 0;
    qint64 m_datagramsRead = 0;
};

} // namespace cloud_notify::refserver
