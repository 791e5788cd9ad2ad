// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kudppushserver.h"

#include "common/log.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "tools/refserver/kpcapwriter.h"
#include "tools/refserver/udpserverlink.h"
#include "udp/kudpbatchwriter.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

namespace cloud_notify::refserver {

using protocol::UdpLinkType;

namespace {

// Runs the server end of the UDP push protocol on one loopback socket. Datagrams are read in
// batches, parsed, matched to a session by the sender's endpoint and passed to a handler for link
// control, authentication, acknowledgement or business data. Pushes go to authenticated sessions
// and wait in m_pending, driven by m_resendTimer, until an acknowledgement, the attempt limit or
// the end of the session removes them. Signals are emitted in the middle of this work and a
// receiver may close the server, so several methods look a session up again after an emit.
bool isDetectAnswer(qint64 linkType)
{
    return linkType == protocol::LinkDownOfflineDetectRsp ||
           linkType == protocol::LinkDownDataDetectRsp ||
           linkType == protocol::LinkDownAliveDetectRsp;
}

// Reads the link body itself, because _onDatagram() asks this before it has parsed the body. An
// unreadable body counts as no init request.
bool isInitRequest(const KUdpMessage& message)
{
    ClientLinkFields link;
    return message.msgType() == protocol::MSGTYPE_UDP_LINK &&
           readClientLinkUp(message.body(), link) && link.type == protocol::LinkInitSessionReq;
}

} // namespace

KUdpPushServer::KUdpPushServer(QObject* parent) : QObject(parent)
{
    // The spellings of the signal signatures, for connections and spies by
    // name.
    qRegisterMetaType<KUdpMessage>("cloud_notify::KUdpMessage");
    qRegisterMetaType<UdpLossKind>("cloud_notify::refserver::UdpLossKind");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    m_clock.start();
    m_readTimer.setSingleShot(true);
    m_resendTimer.setSingleShot(true);
    // New datagrams and the follow-up timer share one slot. A single-shot timer is no longer
    // active when its timeout arrives, which is how onReadyRead() tells a due batch from an early
    // readyRead.
    connect(&m_socket, &QUdpSocket::readyRead, this, &KUdpPushServer::onReadyRead);
    connect(&m_readTimer, &QTimer::timeout, this, &KUdpPushServer::onReadyRead);
    connect(&m_resendTimer, &QTimer::timeout, this, &KUdpPushServer::onResendTimeout);
    m_saveTimer.setSingleShot(true);
    // With a zero interval, several changes within one turn of the event loop end in a single
    // write of the session file.
    m_saveTimer.setInterval(0);
    connect(&m_saveTimer, &QTimer::timeout, this, &KUdpPushServer::_saveSessions);
    // The same seed and the same order of draws lose the same datagrams, which makes a run
    // repeatable.
    m_lossRandom.seed(m_faults.lossSeed);
}

KUdpPushServer::~KUdpPushServer()
{
    close();
}

bool KUdpPushServer::listen(quint16 port)
{
    // A second call is refused while the socket is bound. Port 0 lets the system choose a port,
    // which port() then reports.
    if (m_socket.state() == QAbstractSocket::BoundState) {
        return false;
    }
    return m_socket.bind(QHostAddress::LocalHost, port);
}

quint16 KUdpPushServer::port() const
{
    return m_socket.state() == QAbstractSocket::BoundState ? m_socket.localPort() : 0;
}

bool KUdpPushServer::isListening() const
{
    return m_socket.state() == QAbstractSocket::BoundState;
}

void KUdpPushServer::close()
{
    // A save that is still due happens now, while m_sessions is filled; after the clearing below
    // the file would list no sessions for announceRestart() to tell.
    if (m_saveTimer.isActive()) {
        m_saveTimer.stop();
        _saveSessions();
    }
    m_socket.close();
    m_readTimer.stop();
    m_resendTimer.stop();
    // Tokens, records and the pushes held in m_redelivery aren't cleared here, so they are still
    // present if listen() is called again on this object.
    m_pending.clear();
    m_sessions.clear();
    m_sessionByEndpoint.clear();
    m_unknownSessionAnswered.clear();
}

void KUdpPushServer::setSessionFile(const QString& path)
{
    m_sessionFile = KUdpSessionFile(path);
}

// Sends each client remembered in the session file a close notice under its old session id and
// takes over the file's tokens. Returns the number of notices sent. It needs a bound socket, so it
// must come after listen(), and a passive server does nothing here.
int KUdpPushServer::announceRestart()
{
    int sent = 0;
    if (!isListening() || m_faults.passive) {
        return sent;
    }
    const KUdpSessionFile::Content content = m_sessionFile.read();
    for (const KUdpSessionFile::Token& token : content.tokens) {
        bool known = false;
        // A token already added in this process wins over the file's entry, so its encryption flag
        // isn't overwritten by an older one.
        if (!m_tokens.lookup(token.token, &known)) {
            m_tokens.add(token.token, token.encrypted);
        }
    }
    const QList<KUdpSessionFile::Entry>& remembered = content.sessions;
    for (const KUdpSessionFile::Entry& entry : remembered) {
        const auto known =
            m_sessionByEndpoint.constFind(Endpoint(entry.address.toString(), entry.port));
        // This endpoint has a live session under the very same id, so a notice would end a working
        // session.
        if (known != m_sessionByEndpoint.constEnd() &&
            m_sessions.value(known.value()).sessionId == entry.sessionId) {
            continue;
        }
        if (!_sendCloseNotice(entry.address, entry.port, entry.sessionId)) {
            continue;
        }
        // The client's datagrams under the old id that cross the notice
        // need no second one.
        m_unknownSessionAnswered.insert(Endpoint(entry.address.toString(), entry.port),
                                        m_clock.elapsed());
        ++sent;
        emit unknownSessionAnswered(entry.address, entry.port, entry.sessionId);
    }
    CN_INFO(QStringLiteral("restart announced") % QStringLiteral(", ") % CN_ITEM(sent) %
            QStringLiteral(", ") % CN_ITEM(remembered.size()));
    // Writing the current state replaces the entries just read, so the next start doesn't announce
    // them again. The timer is stopped because this write covers what it was waiting for.
    m_saveTimer.stop();
    _saveSessions();
    return sent;
}

void KUdpPushServer::_sessionsChanged()
{
    // The write collects the state when the timer fires, so a change made while the timer runs is
    // included without a restart.
    if (m_sessionFile.isSet() && !m_saveTimer.isActive()) {
        m_saveTimer.start();
    }
}

void KUdpPushServer::_saveSessions()
{
    if (!m_sessionFile.isSet()) {
        return;
    }
    KUdpSessionFile::Content content;
    for (const Session& session : qAsConst(m_sessions)) {
        // Session id 0 means that none was granted or that the session has ended, which leaves
        // nothing to close after a restart.
        if (session.sessionId != 0) {
            content.sessions.append({session.address, session.port, session.sessionId});
        }
    }
    const QList<QPair<QString, bool>> tokens = m_tokens.entries();
    for (const auto& token : tokens) {
        content.tokens.append({token.first, token.second});
    }
    if (!m_sessionFile.write(content)) {
        CN_WARNING(QStringLiteral("session file not written") % QStringLiteral(", ") %
                   CN_ITEM(m_sessionFile.path()));
    }
}

void KUdpPushServer::setFaults(const UdpFaults& faults)
{
    m_faults = faults;
    // Values are clamped to the range _lose() works with: 150 becomes 100 and -5 becomes 0.
    for (int& percent : m_faults.lossPercent) {
        percent = qBound(0, percent, 100);
    }
    // Setting the same faults again also restarts the sequence of losses from its beginning.
    m_lossRandom.seed(m_faults.lossSeed);
}

void KUdpPushServer::addToken(const QString& token, bool encrypted)
{
    m_tokens.add(token, encrypted);
    // The session file holds the tokens too, so a new token needs a save even though no session
    // changed.
    _sessionsChanged();
}

bool KUdpPushServer::lookupToken(const QString& token, bool* encrypted) const
{
    return m_tokens.lookup(token, encrypted);
}

void KUdpPushServer::setResponder(Responder responder)
{
    m_content.setResponder(std::move(responder));
}

protocol::MessageItem KUdpPushServer::respond(quint32 type, const QByteArray& data) const
{
    return m_content.respond(type, data);
}

// --- receiving -------------------------------------------------------------------

void KUdpPushServer::onReadyRead()
{
    if (m_readTimer.isActive()) {
        return; // the next batch is due on this turn's timer
    }
    _readBatch();
}

// Handles at most kDatagramsPerTurn datagrams and then returns to the event loop, so that a steady
// stream doesn't keep the resend timer and other events waiting.
void KUdpPushServer::_readBatch()
{
    // The turn number serves as the clock for lastActive: sessions heard in the same batch count
    // as equally recent when _newSession() looks for one to evict.
    ++m_turn;
    for (int i = 0; i < kDatagramsPerTurn && m_socket.hasPendingDatagrams(); ++i) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        ++m_datagramsRead;
        // Captured before parsing, so that the file also holds datagrams the parser rejects.
        if (datagram.isValid() && m_pcap) {
            m_pcap->udpDatagram(datagram.senderAddress(), quint16(datagram.senderPort()),
                                m_socket.localAddress(), m_socket.localPort(), datagram.data());
        }
        if (datagram.isValid()) {
            _onDatagram(datagram);
        }
        // A signal receiver may have closed the server while the datagram was handled; the closed
        // socket must not be read further.
        if (!isListening()) {
            return;
        }
    }
    // Datagrams left unread don't bring a new readyRead by themselves, so the timer continues with
    // the next batch as soon as the event loop has run.
    if (m_socket.hasPendingDatagrams()) {
        m_readTimer.start(0);
    }
}

// Checks the frame, its magic and version, and the session id before it looks at the message type.
// Link messages are handled here or in a method of their own; all others need a session and go to
// the auth, ack or business handler. Problems are reported through protocolError.
void KUdpPushServer::_onDatagram(const QNetworkDatagram& datagram)
{
    const QHostAddress address = datagram.senderAddress();
    const quint16 port = quint16(datagram.senderPort());
    // 0 stands for an endpoint without a session, and the signals below carry it in that sense.
    const int known = m_sessionByEndpoint.value(Endpoint(address.toString(), port), 0);

    KUdpMessage message(m_frameFormat);
    if (!message.parse(datagram.data())) {
        emit protocolError(
            known,
            QStringLiteral("datagram of %1 bytes could not be read").arg(datagram.data().size()));
        return;
    }
    // Emitted before the header check, so that observers also see a frame with a foreign magic or
    // version.
    emit datagramReceived(known, message);
    if (!isListening()) {
        return;
    }
    if (message.magic() != protocol::kFrameMagic ||
        message.version() != KUdpMessage::headerVersion(m_frameFormat)) {
        emit protocolError(known, QStringLiteral("header of message %1 does not match (magic "
                                                 "%2, version %3)")
                                      .arg(message.msgId())
                                      .arg(message.magic(), 0, 16)
                                      .arg(message.version()));
        return;
    }

    // The lookup waits until after the emit, since a receiver may have changed the sessions and a
    // pointer taken earlier could dangle.
    const auto found = m_sessions.find(known);
    Session* session = found != m_sessions.end() ? &found.value() : nullptr;
    if (session) {
        session->lastActive = m_turn;
        // A passive server takes any session id: its driver may have handed
        // out one of its own.
        // An init request may still carry the client's old session id: it
        // asks for a new one either way.
        if (message.sessionId() != 0 && message.sessionId() != session->sessionId &&
            !m_faults.passive && !isInitRequest(message)) {
            emit protocolError(
                known,
                QStringLiteral("message %1 carries another session id").arg(message.msgId()));
            // The notice names the id the sender used. The session stored for this endpoint keeps
            // its own id and goes on.
            _answerUnknownSession(address, port, message.sessionId());
            return;
        }
    }

    const quint32 type = message.msgType();
    if (type >= protocol::kUdpLinkRangeFirst && type <= protocol::kUdpLinkRangeLast) {
        if (type != protocol::MSGTYPE_UDP_LINK) {
            return; // another type of the link range: nothing to act on
        }
        ClientLinkFields link;
        if (!readClientLinkUp(message.body(), link)) {
            emit protocolError(
                known,
                QStringLiteral("link body of message %1 could not be read").arg(message.msgId()));
            return;
        }
        if (link.version != protocol::udpBodyVersion().toUtf8()) {
            // Cutting the version to 32 bytes keeps an oversized field out of the error text.
            emit protocolError(known, QStringLiteral("link body of message %1 has version %2")
                                          .arg(message.msgId())
                                          .arg(QString::fromUtf8(link.version.left(32))));
            return;
        }
        // Init is the one link message that works without a session, because _onInit() creates it.
        // It must therefore come before the check for a missing session.
        if (link.type == protocol::LinkInitSessionReq) {
            _onInit(session, address, port, message, link.sid, QString::fromUtf8(link.deviceID));
            return;
        }
        if (!session) {
            emit protocolError(0, QStringLiteral("link type %1 from an endpoint without a "
                                                 "session")
                                      .arg(link.type));
            // Only a nonzero id refers to a session that can be closed. The notice tells such a
            // client that the server doesn't know its session.
            if (message.sessionId() != 0) {
                _answerUnknownSession(address, port, message.sessionId());
            }
            return;
        }
        switch (link.type) {
        case protocol::LinkHeartbeat:
            // The simulated loss is decided before the counting, so a dropped heartbeat doesn't
            // raise m_heartbeats.
            if (_lose(UdpLossKind::Heartbeats, session->id, message.msgId())) {
                return;
            }
            ++m_heartbeats;
            emit heartbeatReceived(session->id);
            return;
        case protocol::LinkUpDetect: {
            if (_lose(UdpLossKind::Detections, session->id, message.msgId())) {
                return;
            }
            ++m_upDetects;
            // The number is copied because a receiver of the signal may remove the session.
            // sendLinkTo() then finds nothing under it and sends nothing.
            const int id = session->id;
            emit upDetectReceived(id, message.msgId());
            if (!m_faults.passive) {
                // The answer repeats the message id of the client's question.
                sendLinkTo(id, protocol::LinkUpDetectRsp, message.msgId(), m_params);
            }
            return;
        }
        case protocol::LinkCloseReq:
            _onClose(*session, message, QString::fromUtf8(link.deviceID));
            return;
        default:
            if (isDetectAnswer(link.type)) {
                if (_lose(UdpLossKind::Detections, session->id, message.msgId())) {
                    return;
                }
                _onDetectAnswer(*session, link.type, message.msgId());
            }
            return; // other link types from a client mean nothing here
        }
    }

    if (!session) {
        emit protocolError(0, QStringLiteral("business message %1 from an endpoint without a "
                                             "session")
                                  .arg(message.msgId()));
        if (message.sessionId() != 0) {
            _answerUnknownSession(address, port, message.sessionId());
        }
        return;
    }
    if (type == protocol::authMessageType(m_frameFormat)) {
        if (!_lose(UdpLossKind::Auth, session->id, message.msgId())) {
            _onAuth(*session, message);
        }
    } else if (type == protocol::MSGTYPE_SYS_ACK) {
        if (!_lose(UdpLossKind::Acks, session->id, message.msgId())) {
            _onAck(*session, message);
        }
    } else if (!_lose(UdpLossKind::Upstream, session->id, message.msgId())) {
        // What is neither an auth request nor an acknowledgement counts as business data, whatever
        // its type.
        _onBusiness(*session, message);
    }
}

// Sends a close notice to a source that uses an unknown session id, at most once per
// kUnknownSessionAnswerIntervalMs and endpoint. m_unknownSessionAnswered holds the time of the
// last notice for each endpoint. Returns true when a notice went out.
bool KUdpPushServer::_answerUnknownSession(const QHostAddress& address, quint16 port,
                                           quint64 sessionId)
{
    if (m_faults.passive || !isListening()) {
        return false;
    }
    const qint64 now = m_clock.elapsed();
    const Endpoint source(address.toString(), port);
    const auto last = m_unknownSessionAnswered.constFind(source);
    if (last != m_unknownSessionAnswered.constEnd() &&
        now - last.value() < kUnknownSessionAnswerIntervalMs) {
        return false;
    }
    // Applies only to a new source, as a known one merely replaces its entry. When the table is
    // full, entries older than the interval go first, since they no longer hold an answer back.
    if (last == m_unknownSessionAnswered.constEnd() &&
        m_unknownSessionAnswered.size() >= kMaxUnknownSessionSources) {
        for (auto it = m_unknownSessionAnswered.begin(); it != m_unknownSessionAnswered.end();) {
            it = now - it.value() >= kUnknownSessionAnswerIntervalMs
                     ? m_unknownSessionAnswered.erase(it)
                     : std::next(it);
        }
        if (m_unknownSessionAnswered.size() >= kMaxUnknownSessionSources) {
            return false; // that many sources within one interval: a flood
        }
    }
    // Entered before the write, so a notice that couldn't be sent counts towards the interval as
    // well.
    m_unknownSessionAnswered.insert(source, now);
    if (!_sendCloseNotice(address, port, sessionId)) {
        return false;
    }
    CN_INFO(QStringLiteral("unknown session closed") % QStringLiteral(", ") % CN_ITEM(sessionId) %
            QStringLiteral(", ") % CN_ITEM(port));
    emit unknownSessionAnswered(address, port, sessionId);
    return true;
}

// Writes straight to the address, not through _write(), because the caller has no Session for it.
// The header carries the id to be closed. The counter therefore covers the notices of
// announceRestart() as well as those of _answerUnknownSession().
bool KUdpPushServer::_sendCloseNotice(const QHostAddress& address, quint16 port, quint64 sessionId)
{
    const QByteArray bytes = buildServerLinkPacket(m_frameFormat, sessionId, nextMessageId(),
                                                   protocol::LinkDownCloseSession, m_params);
    if (m_socket.writeDatagram(bytes, address, port) != bytes.size()) {
        return false;
    }
    if (m_pcap) {
        m_pcap->udpDatagram(m_socket.localAddress(), m_socket.localPort(), address, port, bytes);
    }
    ++m_unknownSessionAnswers;
    return true;
}

// Decides by chance whether a datagram of this kind is to be dropped, and counts, logs and signals
// it if so. On true the caller must return without handling the message.
bool KUdpPushServer::_lose(UdpLossKind kind, int session, quint64 msgId)
{
    const int percent = m_faults.loss(kind);
    // No number is drawn for a kind without loss, so its traffic doesn't shift the sequence for
    // the other kinds.
    if (percent <= 0) {
        return false;
    }
    // The draw lies between 0 and 99. At 30 percent the values 0 to 29 lose the datagram and 30 to
    // 99 let it pass; at 100 percent it is lost each time.
    if (int(m_lossRandom() % 100) >= percent) {
        return false;
    }
    ++m_lost[size_t(kind)];
    CN_DEBUG(QStringLiteral("datagram lost") % QStringLiteral(", ") % CN_ITEM(session) %
             QStringLiteral(", ") % CN_ITEM(msgId) % QStringLiteral(", kind=") %
             UdpFaults::lossKindName(kind));
    emit datagramLost(session, kind, msgId);
    return true;
}

// Gives the endpoint a new session id and answers the request. An existing entry keeps its session
// number, while its old id, login and pending pushes are dropped; a new endpoint gets an entry
// first.
void KUdpPushServer::_onInit(Session* session, const QHostAddress& address, quint16 port,
                             const KUdpMessage& message, const QByteArray& sid,
                             const QString& deviceId)
{
    if (!session) {
        session = _newSession(address, port);
    }
    const int id = session->id;
    m_latestSession = id;
    UdpInitRecord record;
    record.session = id;
    record.msgId = message.msgId();
    record.deviceId = deviceId;
    record.sid = sid;
    emit initReceived(id, message.msgId());
    if (!m_sessions.contains(id)) {
        return; // the receiver closed or cleared the server
    }
    // The earlier pointer may be stale after the emit. The contains() check above also keeps
    // operator[] from inserting an empty session.
    session = &m_sessions[id];
    session->initSid = sid;
    // plainSid is the sid that led to a login answered in plain text. If the client sends that sid
    // again, its next auth answer is plain again; if it sends "b" after "a", the answer is
    // encrypted.
    if (!session->plainSid.isEmpty()) {
        session->clientDecrypts = sid != session->plainSid;
    }
    // A positive count is used up by one with each request, a negative one ignores requests
    // without end. With 2, two requests are ignored and the third is answered. The old session
    // stays in force meanwhile, as _endSession() isn't reached.
    if (m_faults.ignoreInitRequests != 0) {
        if (m_faults.ignoreInitRequests > 0) {
            --m_faults.ignoreInitRequests;
        }
        CN_INFO(QStringLiteral("init request ignored") % QStringLiteral(", ") % CN_ITEM(id));
        _record(m_inits, record);
        return;
    }
    // Must come before the new id is set, because _endSession() resets sessionId to 0.
    _endSession(*session);
    session->deviceId = deviceId;
    session->sessionId = m_faults.initSessionIdZero ? 0 : _newSessionId();
    record.sessionId = session->sessionId;
    _sessionsChanged();
    if (!m_faults.passive) {
        // The answer repeats the request's message id. If the write fails, answered is false and
        // sessionStarted isn't emitted below.
        record.answered = sendLinkRaw(id, session->sessionId, message.msgId(),
                                      protocol::LinkInitSessionRsp, m_params);
    }
    _record(m_inits, record);
    CN_INFO(QStringLiteral("init request") % QStringLiteral(", ") % CN_ITEM(id) %
            QStringLiteral(", ") % CN_ITEM(record.answered) % QStringLiteral(", ") %
            CN_ITEM(record.sessionId));
    if (record.answered && record.sessionId != 0) {
        emit sessionStarted(id, record.sessionId);
    }
}

// Pairs an answer with a detection sent by downDetect(). A correct answer has a message id and a
// link type that are each one higher than the question's: a detection with id 41 expects id 42.
// The second search exists to record a wrong answer next to the question it most likely belongs
// to.
void KUdpPushServer::_onDetectAnswer(Session& session, qint64 answerType, quint64 msgId)
{
    UdpDetectRecord record;
    record.session = session.id;
    record.answerType = answerType;
    record.answerMsgId = msgId;
    int match = -1;
    for (int i = 0; i < session.outstanding.size(); ++i) {
        if (session.outstanding.at(i).msgId + 1 == msgId) {
            match = i;
            break;
        }
    }
    if (match < 0) {
        // No detection under id - 1: the oldest one this type would answer.
        for (int i = 0; i < session.outstanding.size(); ++i) {
            if (session.outstanding.at(i).linkType + 1 == answerType) {
                match = i;
                break;
            }
        }
    }
    if (match >= 0) {
        // Taking the entry out keeps a repeated answer from matching the same detection by its id
        // again.
        const UdpDetectRecord sent = session.outstanding.takeAt(match);
        record.linkType = sent.linkType;
        record.msgId = sent.msgId;
        // Both conditions are tested again, because a match may come from the id alone or from the
        // type alone. Either of these is recorded as not correct.
        record.correct = sent.msgId + 1 == msgId && sent.linkType + 1 == answerType;
    }
    _record(m_detections, record);
    CN_INFO(QStringLiteral("detection answered") % QStringLiteral(", ") % CN_ITEM(session.id) %
            QStringLiteral(", ") % CN_ITEM(record.linkType) % QStringLiteral(", ") %
            CN_ITEM(answerType) % QStringLiteral(", ") % CN_ITEM(record.correct));
    emit detectAnswered(session.id, record.linkType, record.msgId, record.correct);
}

// Ends the session but keeps its entry and endpoint, so a later init request from the same
// endpoint reuses the session number. No answer is sent.
void KUdpPushServer::_onClose(Session& session, const KUdpMessage& message, const QString& deviceId)
{
    UdpCloseRecord record;
    record.session = session.id;
    record.msgId = message.msgId();
    record.deviceId = deviceId;
    _record(m_closes, record);
    _endSession(session);
    // A close from the client also forgets its sid history, so the next auth answer starts in
    // plain text. _endSession() alone leaves these fields in place.
    session.clientDecrypts = false;
    session.initSid.clear();
    session.plainSid.clear();
    CN_INFO(QStringLiteral("close request") % QStringLiteral(", ") % CN_ITEM(session.id));
    emit closeRequestReceived(record.session, deviceId);
}

// Checks the request, sends the answer under the request's message id, and marks the session
// authenticated only after an "OK" has been written. Then it redelivers what this client hasn't
// acknowledged.
void KUdpPushServer::_onAuth(Session& session, const KUdpMessage& message)
{
    AuthRecord record;
    record.session = session.id;
    record.msgId = message.msgId();
    record.type = message.msgType();
    record.parsed = protocol::parseUdpAuth(message.body(), record.fields);

    bool accepted = record.parsed;
    bool encrypted = false;
    if (accepted && secure()) {
        bool tokenEncrypted = false;
        const bool known = lookupToken(record.fields.authToken, &tokenEncrypted);
        accepted = known || !m_tokenCheck;
        // For a listed token its own flag decides about encryption; an unlisted token that is
        // accepted gets encryption. Without a valid cipher the session is plain in both cases.
        encrypted = m_cipher.isValid() && (known ? tokenEncrypted : true);
    } else if (accepted && !m_expectedSid.isEmpty()) {
        // Outside secure mode the sid is compared only when an expected one is set; otherwise a
        // readable request is enough.
        accepted = record.fields.sid == m_expectedSid;
    }
    record.accepted = accepted;
    record.encrypted = accepted && encrypted;
    // A fixed answer takes precedence over the outcome of the check and over passive mode. An
    // empty answer means that nothing is sent.
    if (m_faults.authAnswer == PushFaults::AuthAnswer::Fixed) {
        record.answer = m_faults.fixedAuthAnswer;
    } else if (m_faults.passive) {
        record.answer.clear();
    } else {
        record.answer =
            accepted ? PushFaults::authAnswerText(m_faults.authAnswer) : QStringLiteral("REFUSED");
    }

    bool written = false;
    if (!record.answer.isEmpty()) {
        QByteArray body;
        if (secure()) {
            protocol::MessageItem answer;
            if (!m_channelName.isEmpty()) {
                answer.header.insert("channel_name", m_channelName.toUtf8());
            }
            answer.data = record.answer.toUtf8();
            body = protocol::serializeEventPayload(answer);
        } else {
            body = record.answer.toUtf8();
        }
        bool ready = true;
        // clientDecrypts still has its value from before this request, so the login that first
        // turns encryption on is answered in plain text. Only a later login under another sid gets
        // an encrypted answer.
        if (session.clientDecrypts) {
            QByteArray cipherText;
            ready = m_cipher.encrypt(body, cipherText) == 0;
            body = cipherText;
        }
        written =
            ready && sendBusinessTo(session.id, protocol::MSGTYPE_SYS_ACK, record.msgId, body);
        if (!written) {
            // The record shows what was sent, so an answer that failed to encrypt or to go out is
            // removed from it.
            record.answer.clear();
        }
    }
    CN_INFO(QStringLiteral("auth request") % QStringLiteral(", ") % CN_ITEM(session.id) %
            QStringLiteral(", ") % CN_ITEM(record.accepted) % QStringLiteral(", ") %
            CN_ITEM(record.answer) % QStringLiteral(", ") % CN_ITEM(written));
    _record(m_auths, record);
    // The text that went out decides here, not record.accepted, because the client goes by the
    // answer it reads.
    if (written && record.answer == QLatin1String("OK")) {
        session.authenticated = true;
        session.encrypted = record.encrypted;
        session.client = record.fields.deviceid;
        // First encrypted login: the sid of its init request is remembered, and _onInit() compares
        // the next one with it.
        if (record.encrypted && !session.clientDecrypts) {
            session.clientDecrypts = true;
            session.plainSid = session.initSid;
        }
        // Copied before the emit, since the session reference may dangle once a receiver has run.
        const int id = session.id;
        const QString client = session.client;
        emit clientAuthenticated(id, record.encrypted);
        // What the client left unacknowledged in its earlier sessions. A
        // receiver may have closed the session: it is looked up again.
        const QList<KRedeliveryStore::Held> held = m_redelivery.heldFor(client);
        for (const KRedeliveryStore::Held& push : held) {
            const auto it = m_sessions.find(id);
            // Each redelivery emits pushSent, whose receiver may close the session as well, so the
            // check is repeated for each push.
            if (it == m_sessions.end() || !it->authenticated) {
                break;
            }
            CN_INFO(QStringLiteral("redelivered") % QStringLiteral(", ") % CN_ITEM(push.msgId));
            // The push keeps its original message id but goes under the current session id. That
            // puts it into m_pending again, so it is resent like a new one.
            _writePush(*it, push.msgId, push.type, push.item, it->sessionId);
        }
        if (!held.isEmpty()) {
            _armResend();
        }
    } else {
        // Also reached when no answer was sent; the signal then carries an empty text.
        emit authRefused(session.id, record.answer);
    }
}

// Settles a push for the sending client alone, because a push goes to several sessions under one
// message id.
void KUdpPushServer::_onAck(Session& session, const KUdpMessage& message)
{
    AckRecord record;
    record.session = session.id;
    record.msgId = message.msgId();
    // 0 means that no type is remembered for this id, for instance because more than kMaxRecords
    // newer pushes have displaced it.
    record.pushedType = m_pushedTypes.value(record.msgId, 0);
    m_redelivery.acknowledged(session.client, record.msgId);
    // Entries with the same id lie next to each other, one for each session. If push 7 went to
    // sessions 1 and 2 and session 2 acknowledges it, only its entry goes and session 1 still gets
    // its resends.
    for (auto it = m_pending.find(record.msgId);
         it != m_pending.end() && it.key() == record.msgId;) {
        if (it->session == session.id) {
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    _record(m_acks, record);
    emit ackRecorded(record.msgId, record.pushedType);
}

// Records the client's data, decrypted where the session is encrypted, and answers it with the
// responder's item. Data from an unauthenticated session is recorded but not answered. A body that
// doesn't decrypt is recorded as it was received and gets no answer.
void KUdpPushServer::_onBusiness(Session& session, const KUdpMessage& message)
{
    BusinessRecord record;
    record.session = session.id;
    record.msgId = message.msgId();
    record.type = message.msgType();
    record.authenticated = session.authenticated;
    record.data = message.body();
    if (session.encrypted && !record.data.isEmpty()) {
        record.encrypted = true;
        QByteArray plain;
        const int code = m_cipher.decrypt(record.data, plain);
        record.decryptOk = code == 0;
        if (record.decryptOk) {
            record.data = plain;
        } else {
            emit protocolError(session.id, QStringLiteral("business body of message %1 did not "
                                                          "decrypt (code %2)")
                                               .arg(record.msgId)
                                               .arg(code));
        }
    }
    if (record.authenticated && record.decryptOk && m_faults.answerUpstream && !m_faults.passive) {
        QByteArray body = protocol::serializeEventPayload(respond(record.type, record.data));
        bool ready = true;
        if (session.encrypted) {
            QByteArray cipherText;
            ready = m_cipher.encrypt(body, cipherText) == 0;
            body = cipherText;
        }
        // The answer is an acknowledgement under the client's own message id, encrypted under the
        // same condition as a push.
        record.answered =
            ready && sendBusinessTo(session.id, protocol::MSGTYPE_SYS_ACK, record.msgId, body);
    }
    _record(m_business, record);
    emit businessDataReceived(record.msgId, record.type, record.data);
}

// --- sessions ------------------------------------------------------------------------

KUdpPushServer::Session* KUdpPushServer::_newSession(const QHostAddress& address, quint16 port)
{
    if (m_sessions.size() >= kMaxSessions) {
        // The session heard from least recently gives way.
        auto oldest = m_sessions.begin();
        // lastActive holds the number of a read turn, so the smallest value belongs to the session
        // silent for longest. On a tie the one met first stays the choice.
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->lastActive < oldest->lastActive) {
                oldest = it;
            }
        }
        CN_DEBUG(QStringLiteral("session evicted") % QStringLiteral(", ") % CN_ITEM(oldest->id));
        // Pending pushes and the endpoint entry go while the session can still be read. Otherwise
        // its endpoint would keep pointing to a number that no longer exists.
        _dropPending(oldest->id);
        m_sessionByEndpoint.remove(Endpoint(oldest->address.toString(), oldest->port));
        m_sessions.erase(oldest);
        _sessionsChanged();
    }
    Session session;
    session.id = m_nextSession++;
    session.address = address;
    session.port = port;
    session.lastActive = m_turn;
    m_sessionByEndpoint.insert(Endpoint(address.toString(), port), session.id);
    // The pointer leads into m_sessions and must not be used after the map has changed.
    return &m_sessions.insert(session.id, session).value();
}

// Returns a session to its state before an init request. The entry, its endpoint and the sid
// fields stay, so the client can start again under the same session number.
void KUdpPushServer::_endSession(Session& session)
{
    // The file lists only sessions with an id, so ending one without an id needs no save.
    if (session.sessionId != 0) {
        _sessionsChanged();
    }
    session.sessionId = 0;
    session.authenticated = false;
    session.encrypted = false;
    session.outstanding.clear();
    _dropPending(session.id);
}

// Stops the resending for one session. The copies in m_redelivery aren't touched, so the client
// can still get them after its next login.
void KUdpPushServer::_dropPending(int session)
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->session == session) {
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

// 0 is reserved for "no session", so a draw of 0 is repeated.
quint64 KUdpPushServer::_newSessionId()
{
    quint64 id = 0;
    while (id == 0) {
        id = QRandomGenerator::global()->generate64();
    }
    return id;
}

// Returns 0 both for an unknown session number and for a session that has no id at present.
quint64 KUdpPushServer::sessionId(int session) const
{
    const auto it = m_sessions.constFind(session);
    return it == m_sessions.constEnd() ? 0 : it->sessionId;
}

bool KUdpPushServer::isAuthenticated(int session) const
{
    const auto it = m_sessions.constFind(session);
    return it != m_sessions.constEnd() && it->authenticated;
}

int KUdpPushServer::authenticatedCount() const
{
    int count = 0;
    for (const Session& session : m_sessions) {
        count += session.authenticated ? 1 : 0;
    }
    return count;
}

QPair<QHostAddress, quint16> KUdpPushServer::clientEndpoint(int session) const
{
    const auto it = m_sessions.constFind(session);
    if (it == m_sessions.constEnd()) {
        return {};
    }
    return {it->address, it->port};
}

// Searches the kept records, so an acknowledgement that was cleared or displaced by kMaxRecords
// newer ones is no longer found.
bool KUdpPushServer::isAcked(quint64 msgId) const
{
    for (const AckRecord& ack : m_acks) {
        if (ack.msgId == msgId) {
            return true;
        }
    }
    return false;
}

// Clears what was observed, not the working state: sessions, tokens and pending pushes go on.
// m_pushedTypes stays as well, so a later acknowledgement still finds its type.
void KUdpPushServer::clearRecords()
{
    m_auths.clear();
    m_acks.clear();
    m_business.clear();
    m_closes.clear();
    m_inits.clear();
    m_detections.clear();
    m_heartbeats = 0;
    m_upDetects = 0;
    m_unknownSessionAnswers = 0;
    m_lost.fill(0);
    m_givenUp = 0;
}

// Keeps the newest kMaxRecords entries: one entry above the limit removes the oldest.
template <typename T> void KUdpPushServer::_record(QList<T>& list, const T& value)
{
    list.append(value);
    if (list.size() > kMaxRecords) {
        list.removeFirst();
    }
}

// --- writing --------------------------------------------------------------------------

bool KUdpPushServer::_write(const Session& session, const QByteArray& bytes)
{
    if (!isListening() || bytes.isEmpty()) {
        return false;
    }
    // A datagram counts as written only when the socket took all its bytes, and only then does it
    // enter the capture.
    const bool written =
        m_socket.writeDatagram(bytes, session.address, session.port) == bytes.size();
    if (written && m_pcap) {
        m_pcap->udpDatagram(m_socket.localAddress(), m_socket.localPort(), session.address,
                            session.port, bytes);
    }
    return written;
}

bool KUdpPushServer::sendLinkTo(int session, qint64 linkType, quint64 msgId,
                                const UdpSessionParams& params)
{
    return sendLinkRaw(session, sessionId(session), msgId, linkType, params);
}

// Takes the header's session id as given, without comparing it with the session's own. _onInit()
// passes the new id this way, and sendLinkTo() the current one.
bool KUdpPushServer::sendLinkRaw(int session, quint64 sessionIdInHeader, quint64 msgId,
                                 qint64 linkType, const UdpSessionParams& params,
                                 const QString& bodyVersion)
{
    const auto it = m_sessions.constFind(session);
    if (it == m_sessions.constEnd()) {
        return false;
    }
    return _write(*it, buildServerLinkPacket(m_frameFormat, sessionIdInHeader, msgId, linkType,
                                             params, bodyVersion));
}

// Sends the body unchanged. A caller that talks to an encrypted session must encrypt it first, as
// _onBusiness() does.
bool KUdpPushServer::sendBusinessTo(int session, quint32 type, quint64 msgId,
                                    const QByteArray& body)
{
    const auto it = m_sessions.constFind(session);
    if (it == m_sessions.constEnd()) {
        return false;
    }
    KUdpMessage message(m_frameFormat, type, msgId, it->sessionId);
    message.setBody(body);
    return _write(*it, message.serialize());
}

bool KUdpPushServer::sendDatagramTo(int session, const QByteArray& bytes)
{
    const auto it = m_sessions.constFind(session);
    return it != m_sessions.constEnd() && _write(*it, bytes);
}

bool KUdpPushServer::sendDatagramRunTo(int session, const QList<QByteArray>& datagrams)
{
    const auto it = m_sessions.constFind(session);
    const bool written = it != m_sessions.constEnd() && isListening() &&
                         writeSegmented(m_socket, it->address, it->port, datagrams);
    if (written && m_pcap) {
        // The run is captured as single datagrams, since that is how they reach the receiver.
        for (const QByteArray& datagram : datagrams) {
            m_pcap->udpDatagram(m_socket.localAddress(), m_socket.localPort(), it->address,
                                it->port, datagram);
        }
    }
    return written;
}

// Sends a run of datagrams with the batch writer's segmentation and returns true only when the
// whole run went out that way. The run must not be empty or exceed MaxRunDatagrams, and the target
// must be IPv4 because the address is built as a sockaddr_in. After false, part or all of the run
// may still have been sent as single datagrams.
bool KUdpPushServer::writeSegmented(QUdpSocket& socket, const QHostAddress& address, quint16 port,
                                    const QList<QByteArray>& datagrams)
{
    if (datagrams.isEmpty() || datagrams.size() > KUdpBatchWriter::MaxRunDatagrams ||
        address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    const int fd = int(socket.socketDescriptor());
    KUdpBatchWriter writer;
    writer.startSocket(fd);
    // Checked once before the write, where a refusal means that nothing has been sent, and again
    // at the end, because the write itself can turn segmentation off.
    if (!writer.isSegmenting()) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Qt gives the address and the port in host byte order, while sockaddr_in holds them in
    // network byte order.
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    to.sin_port = htons(port);
    const std::vector<QByteArray> list(datagrams.cbegin(), datagrams.cend());
    std::vector<qint64> written;
    writer.write(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to, list, written);
    for (size_t i = 0; i < list.size(); ++i) {
        if (written[i] != list[i].size()) {
            return false;
        }
    }
    // A refused run went as single datagrams.
    return writer.isSegmenting();
}

// Sends a detection and remembers it for _onDetectAnswer(). Returns its message id, or 0 when the
// session is unknown or the write failed; a failed one isn't remembered.
quint64 KUdpPushServer::downDetect(int session, qint64 linkType)
{
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end()) {
        return 0;
    }
    const quint64 msgId = nextMessageId();
    if (!sendLinkTo(session, linkType, msgId, m_params)) {
        return 0;
    }
    UdpDetectRecord sent;
    sent.session = session;
    sent.linkType = linkType;
    sent.msgId = msgId;
    // The oldest unanswered detection gives way, so a late answer to it can no longer be matched
    // by its id.
    if (it->outstanding.size() >= kMaxOutstandingDetections) {
        it->outstanding.removeFirst();
    }
    it->outstanding.append(sent);
    CN_INFO(QStringLiteral("down detection") % QStringLiteral(", ") % CN_ITEM(session) %
            QStringLiteral(", ") % CN_ITEM(linkType) % QStringLiteral(", ") % CN_ITEM(msgId));
    return msgId;
}

// The notice goes first, because sendLinkTo() puts the current session id into the header and
// _endSession() sets that id to 0. If the write fails, the session stays open and 0 is returned.
quint64 KUdpPushServer::downCloseSession(int session)
{
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end()) {
        return 0;
    }
    const quint64 msgId = nextMessageId();
    if (!sendLinkTo(session, protocol::LinkDownCloseSession, msgId, m_params)) {
        return 0;
    }
    _endSession(*it);
    CN_INFO(QStringLiteral("down close session") % QStringLiteral(", ") % CN_ITEM(session) %
            QStringLiteral(", ") % CN_ITEM(msgId));
    return msgId;
}

// --- pushing --------------------------------------------------------------------------

bool KUdpPushServer::_writePush(Session& session, quint64 msgId, quint32 type,
                                const protocol::MessageItem& item, quint64 sessionIdInHeader)
{
    QByteArray body = protocol::serializeEventPayload(item);
    // The body is built for each session anew, because one push may go to encrypted and plain
    // sessions alike.
    if (session.encrypted) {
        QByteArray cipherText;
        if (m_cipher.encrypt(body, cipherText) != 0) {
            return false;
        }
        body = cipherText;
    }
    KUdpMessage message(m_frameFormat, type, msgId, sessionIdInHeader);
    message.setBody(body);
    const QByteArray datagram = message.serialize();
    if (!_write(session, datagram)) {
        return false;
    }
    // A push under another session id is sent once: it is neither resent nor held for redelivery.
    if (sessionIdInHeader == session.sessionId) {
        // Makes room at the front of the table. A push dropped here is no longer resent, though
        // m_redelivery may still hold it for the client's next login.
        while (m_pending.size() >= kMaxPendingPushes) {
            m_pending.erase(m_pending.begin());
        }
        UdpPendingPush pending;
        pending.session = session.id;
        pending.msgId = msgId;
        pending.type = type;
        pending.attempts = 1;
        pending.dueMs = m_clock.elapsed() + m_resendIntervalMs;
        // The finished datagram is stored, so a resend repeats the same bytes with the same
        // message id.
        pending.datagram = datagram;
        m_pending.insert(msgId, pending);
        if (session.authenticated && !session.client.isEmpty()) {
            // The item itself is held, not the datagram, because a later session has another id
            // and may differ in encryption.
            m_redelivery.keep(session.client, msgId, type, item);
        }
    }
    // A push to several sessions, or a redelivered one, comes here again with an id already
    // listed. The check keeps each id in the order list once, so trimming the list removes the
    // right type.
    if (!m_pushedTypes.contains(msgId)) {
        m_pushedOrder.append(msgId);
        while (m_pushedOrder.size() > kMaxRecords) {
            m_pushedTypes.remove(m_pushedOrder.takeFirst());
        }
    }
    m_pushedTypes.insert(msgId, type);
    emit pushSent(session.id, msgId, type, 1);
    return true;
}

// Sends one item to the authenticated sessions under a single message id, and returns 0 when no
// session took it. The timer is armed once, after all entries are in m_pending.
quint64 KUdpPushServer::push(quint32 type, const protocol::MessageItem& item)
{
    const quint64 msgId = _pushToAuthenticated(type, item, false);
    _armResend();
    return msgId;
}

quint64 KUdpPushServer::_pushToAuthenticated(quint32 type, const protocol::MessageItem& item,
                                             bool foreignSession)
{
    const quint64 msgId = nextMessageId();
    bool sent = false;
    // A receiver of pushSent may close sessions: each one is looked up again.
    const QList<int> ids = m_sessions.keys();
    for (int id : ids) {
        auto it = m_sessions.find(id);
        if (it == m_sessions.end() || !it->authenticated) {
            continue;
        }
        quint64 sessionId = it->sessionId;
        // A session id of 5 becomes 6. The largest 64-bit value would wrap to 0 and becomes 1
        // instead.
        if (foreignSession) {
            // Nonzero (a client takes 0 at any time) and not the session's.
            sessionId = sessionId + 1 == 0 ? 1 : sessionId + 1;
        }
        // The call stands to the left of the operator, so an earlier success doesn't skip the
        // remaining sessions.
        sent = _writePush(*it, msgId, type, item, sessionId) || sent;
    }
    return sent ? msgId : 0;
}

quint64 KUdpPushServer::pushSized(quint32 type, int size)
{
    return push(type, PushContent::sizedItem(size));
}

// The resend timer isn't armed, because _writePush() doesn't enter a push under a foreign id into
// m_pending.
quint64 KUdpPushServer::pushForeignSession(quint32 type, const protocol::MessageItem& item)
{
    return _pushToAuthenticated(type, item, true);
}

bool KUdpPushServer::_writePending(UdpPendingPush& pending)
{
    const auto it = m_sessions.constFind(pending.session);
    if (it == m_sessions.constEnd()) {
        return false;
    }
    // The attempt and the new due time count even if the write fails, so a failing socket uses up
    // the attempts at the normal pace and isn't tried again at once.
    ++pending.attempts;
    pending.dueMs = m_clock.elapsed() + m_resendIntervalMs;
    const bool written = _write(*it, pending.datagram);
    CN_DEBUG(QStringLiteral("push resent") % QStringLiteral(", ") % CN_ITEM(pending.session) %
             QStringLiteral(", ") % CN_ITEM(pending.msgId) % QStringLiteral(", ") %
             CN_ITEM(pending.attempts) % QStringLiteral(", ") % CN_ITEM(written));
    return written;
}

// Sets the one timer for the push that is due first. Starting it again replaces the earlier
// setting, so this can be called after each change to m_pending.
void KUdpPushServer::_armResend()
{
    if (m_pending.isEmpty()) {
        m_resendTimer.stop();
        return;
    }
    qint64 earliest = m_pending.first().dueMs;
    for (const UdpPendingPush& pending : qAsConst(m_pending)) {
        earliest = qMin(earliest, pending.dueMs);
    }
    // The wait is kept between 0 and one resend interval. With the clock at 4800, a push due at
    // 5000 waits 200 ms if the interval allows it, and one due at 4700 is handled on the next
    // turn.
    m_resendTimer.start(
        int(qBound(qint64(0), earliest - m_clock.elapsed(), qint64(m_resendIntervalMs))));
}

void KUdpPushServer::onResendTimeout()
{
    _resend(false);
}

// Resends the pushes that are due, or all pending ones when asked to, and gives up those that have
// used their attempts.
void KUdpPushServer::_resend(bool all)
{
    const qint64 now = m_clock.elapsed();
    // Told after the walk: a receiver may close the server, which empties
    // m_pending under the walk's iterator.
    QList<UdpPendingPush> resent;
    QList<UdpPendingPush> givenUp;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (!all && it->dueMs > now) {
            ++it;
            continue;
        }
        // The first send counts as an attempt. With a limit of 3 a push is sent once and resent
        // twice, and it is given up when it comes due again.
        if (it->attempts >= m_maxPushAttempts) {
            ++m_givenUp;
            CN_INFO(QStringLiteral("push given up") % QStringLiteral(", ") % CN_ITEM(it->session) %
                    QStringLiteral(", ") % CN_ITEM(it->msgId));
            givenUp.append(*it);
            // Only the resending ends here; a copy held in m_redelivery stays for the client's
            // next login.
            it = m_pending.erase(it);
            continue;
        }
        _writePending(*it);
        // Copied after the write, so that the signal below reports the raised attempt count.
        resent.append(*it);
        ++it;
    }
    // Armed before the signals: if a receiver closes the server, the timer it stops isn't started
    // again afterwards.
    _armResend();
    for (const UdpPendingPush& gone : qAsConst(givenUp)) {
        emit pushGivenUp(gone.session, gone.msgId, gone.type);
    }
    for (const UdpPendingPush& pending : qAsConst(resent)) {
        emit pushSent(pending.session, pending.msgId, pending.type, pending.attempts);
    }
}

} // namespace cloud_notify::refserver
