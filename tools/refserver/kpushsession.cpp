// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kpushsession.h"

#include "common/log.h"
#include "protocol/message.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "tools/refserver/kpcapwriter.h"
#include "tools/refserver/kpushserver.h"

#include <QTcpSocket>
#include <QtEndian>

namespace cloud_notify::refserver {

using protocol::Message;

namespace {

// Acknowledgements awaited per connection; a client that never acknowledges
// cannot make the table grow without bound.
constexpr int kMaxUnacked = 10000;
// Floods and garbage write while less than this waits for the client, and at
// most so much per turn of the event loop, so that the server's own events
// (and a client in the same process) keep their turns.
constexpr qint64 kStreamQueueBytes = 256 * 1024;
constexpr int kFloodPushesPerTurn = 256;
constexpr int kGarbagePerWrite = 16 * 1024;
constexpr int kGarbageWritesPerTurn = 4;
// What a connection that is no longer read takes from the network.
constexpr qint64 kStoppedReadBuffer = 4096;

// T fixes how many bytes are overwritten, so callers name it: as a quint16, the value 2 at offset
// 4 sets bytes 4 and 5 to 02 00. The array must already be long enough, as nothing is extended or
// checked.
template <typename T> void putLittleEndian(QByteArray& bytes, int at, T value)
{
    qToLittleEndian(value, reinterpret_cast<uchar*>(bytes.data() + at));
}

} // namespace

KPushSession::KPushSession(int id, QTcpSocket* socket, KPushServer* server)
    : QObject(server), m_id(id), m_socket(socket), m_server(server),
      m_format(server->frameFormat()), m_buffer(m_format)
{
    m_socket->setParent(this);
    if ((m_pcap = server->pcapWriter())) {
        m_pcapStream = m_pcap->tcpOpened(m_socket->peerAddress(), m_socket->peerPort(),
                                         m_socket->localAddress(), m_socket->localPort());
    }
    m_writeTimer.setSingleShot(true);
    connect(&m_writeTimer, &QTimer::timeout, this, &KPushSession::onWriteTick);
    connect(m_socket, &QTcpSocket::readyRead, this, &KPushSession::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &KPushSession::onDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket->state() == QAbstractSocket::UnconnectedState) {
            onDisconnected();
        }
    });

    m_buffer.setFrameHandler([this](Message& frame, int) { _onFrame(frame); });
    m_buffer.setOutOfStepHandler([this](const protocol::ErrorInfo& error, quint32, quint64) {
        emit protocolError(m_id,
                           QStringLiteral("stream out of step (parse result %1)").arg(error.code));
        if (!m_server->faults().passive) {
            drop(false);
        }
    });
}

KPushSession::~KPushSession() = default;

bool KPushSession::isConnected() const
{
    return !m_closed && m_socket->state() == QAbstractSocket::ConnectedState;
}

void KPushSession::onReadyRead()
{
    if (_readingStopped()) {
        // The rest stays with the network, which holds the client back, as
        // soon as a little waits.
        if (m_socket->readBufferSize() != kStoppedReadBuffer) {
            m_socket->setReadBufferSize(kStoppedReadBuffer);
            m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                      int(kStoppedReadBuffer));
        }
        return;
    }
    const QByteArray data = m_socket->readAll();
    if (!m_closed && !data.isEmpty()) {
        if (m_pcap) {
            m_pcap->tcpData(m_pcapStream, true, data);
        }
        emit dataRead(m_id, data);
        m_buffer.receive(data);
    }
}

void KPushSession::onDisconnected()
{
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_authenticated = false;
    m_writeTimer.stop();
    m_buffer.clear();
    if (m_pcap) {
        m_pcap->tcpClosed(m_pcapStream, m_closedByServer);
    }
    CN_INFO(QStringLiteral("client disconnected") % QStringLiteral(", ") % CN_ITEM(m_id));
    emit closed(m_id);
    deleteLater();
}

void KPushSession::drop(bool abortive)
{
    if (m_closed) {
        return;
    }
    m_buffer.clear();
    m_outgoing.clear();
    m_writeTimer.stop();
    m_closedByServer = true;
    if (abortive) {
        m_socket->abort();
    } else {
        m_socket->disconnectFromHost();
    }
    if (m_socket->state() == QAbstractSocket::UnconnectedState) {
        onDisconnected();
    }
}

void KPushSession::_onFrame(Message& frame)
{
    emit frameRead(m_id, frame);
    const quint32 type = frame.m_header.m_type;
    if (type == protocol::authMessageType(m_format)) {
        _onAuth(frame);
    } else if (type == protocol::MSGTYPE_SYS_ACK) {
        _onAck(frame);
    } else if (type == protocol::MSGTYPE_SYS_HEARTBEAT) {
        _onHeartbeat(frame);
    } else {
        _onBusiness(frame);
    }
}

// Judges the request, picks the answer text, sends it and then changes the session. Verdict and
// answer are separate: a Fixed answer overrides both the verdict and passive, so a fixed "OK"
// authenticates even a client whose record says it was not accepted, and that session is
// unencrypted.
void KPushSession::_onAuth(const Message& frame)
{
    AuthRecord record;
    record.session = m_id;
    record.msgId = frame.m_header.m_msgId;
    record.type = frame.m_header.m_type;
    record.parsed = protocol::parseAuth(frame.m_body, record.fields);

    const bool secure = protocol::isSecure(m_format);
    bool accepted = record.parsed;
    bool encrypted = false;
    if (accepted && secure) {
        bool tokenEncrypted = false;
        const bool known = m_server->lookupToken(record.fields.authToken, &tokenEncrypted);
        accepted = known || !m_server->tokenCheck();
        // With the token check off an unknown token passes, and its session is encrypted when a
        // valid cipher is set; a known token keeps the choice it was added with.
        encrypted = m_server->cipher().isValid() && (known ? tokenEncrypted : true);
    } else if (accepted && !m_server->expectedSid().isEmpty()) {
        accepted = record.fields.sid == m_server->expectedSid();
    }
    record.accepted = accepted;
    record.encrypted = accepted && encrypted;
    const PushFaults& faults = m_server->faults();
    if (faults.authAnswer == PushFaults::AuthAnswer::Fixed) {
        record.answer = faults.fixedAuthAnswer;
    } else if (faults.passive) {
        record.answer.clear();
    } else {
        record.answer =
            accepted ? PushFaults::authAnswerText(faults.authAnswer) : QStringLiteral("REFUSED");
    }

    bool written = false;
    if (!record.answer.isEmpty()) {
        QByteArray body;
        if (secure) {
            protocol::MessageItem answer;
            if (!m_server->channelName().isEmpty()) {
                answer.header.insert("channel_name", m_server->channelName().toUtf8());
            }
            answer.data = record.answer.toUtf8();
            body = protocol::serializeEventPayload(answer);
        } else {
            body = record.answer.toUtf8();
        }
        // The answer carries the request's message id and goes out unencrypted, even when the
        // session is encrypted from here on.
        written = _writeFrame(protocol::MSGTYPE_SYS_ACK, record.msgId, body);
        if (!written) {
            record.answer.clear(); // silent or closed: nothing went out
        }
    }
    CN_INFO(QStringLiteral("auth request") % QStringLiteral(", ") % CN_ITEM(m_id) %
            QStringLiteral(", ") % CN_ITEM(record.accepted) % QStringLiteral(", ") %
            CN_ITEM(record.answer) % QStringLiteral(", ") % CN_ITEM(written));
    // The text decides, not record.accepted. authRefused() therefore also reports a request that
    // got no answer, with an empty text.
    if (written && record.answer == QLatin1String("OK")) {
        // Both are set before the signal, because the server's handler pushes the queued and
        // scripted messages from within it; flood and garbage start after those.
        m_authenticated = true;
        m_encrypted = record.encrypted;
        emit authenticated(this, record);
        _startFaultStreams();
    } else {
        emit authRefused(this, record);
    }
}

void KPushSession::_onAck(const Message& frame)
{
    if (m_server->drawAckLoss()) {
        CN_DEBUG(QStringLiteral("acknowledgement lost") % QStringLiteral(", ") %
                 CN_ITEM(frame.m_header.m_msgId));
        return;
    }
    AckRecord record;
    record.session = m_id;
    record.msgId = frame.m_header.m_msgId;
    record.pushedType = m_unacked.take(record.msgId);
    emit acked(record);
}

void KPushSession::_onHeartbeat(const Message& frame)
{
    emit heartbeat(m_id);
    if (m_server->faults().answerHeartbeats && !m_server->faults().passive) {
        _writeFrame(protocol::MSGTYPE_SYS_HEARTBEAT_RSP, frame.m_header.m_msgId, QByteArray());
    }
}

// Every request is recorded, but an answer needs an authenticated session and a body that
// decrypted. After a failed decryption record.data keeps the bytes as received.
void KPushSession::_onBusiness(const Message& frame)
{
    BusinessRecord record;
    record.session = m_id;
    record.msgId = frame.m_header.m_msgId;
    record.type = frame.m_header.m_type;
    record.authenticated = m_authenticated;
    record.data = frame.m_body;
    if (m_encrypted && !frame.m_body.isEmpty()) {
        record.encrypted = true;
        QByteArray plain;
        const int code = m_server->cipher().decrypt(frame.m_body, plain);
        record.decryptOk = code == 0;
        if (record.decryptOk) {
            record.data = plain;
        } else {
            emit protocolError(m_id, QStringLiteral("business body of message %1 did not decrypt "
                                                    "(code %2)")
                                         .arg(record.msgId)
                                         .arg(code));
        }
    }
    const PushFaults& faults = m_server->faults();
    if (record.authenticated && record.decryptOk && faults.answerBusinessData && !faults.passive) {
        QByteArray body =
            protocol::serializeEventPayload(m_server->respond(record.type, record.data));
        bool ready = true;
        if (m_encrypted) {
            QByteArray cipherText;
            ready = m_server->cipher().encrypt(body, cipherText) == 0;
            body = cipherText;
        }
        // A failed encryption leaves ready false, and the && then keeps the body from being sent.
        record.answered = ready && _writeFrame(protocol::MSGTYPE_SYS_ACK, record.msgId, body);
    }
    emit businessData(record);
}

// True means the frame was taken for writing, not that the client has it. Authentication is not
// tested here: the server and onStreamTick() do so before calling.
bool KPushSession::push(quint64 msgId, quint32 type, const protocol::MessageItem& item)
{
    QByteArray body = protocol::serializeEventPayload(item);
    if (m_encrypted) {
        QByteArray cipherText;
        if (m_server->cipher().encrypt(body, cipherText) != 0) {
            return false;
        }
        body = cipherText;
    }
    if (!_writeFrame(type, msgId, body)) {
        return false;
    }
    if (m_unacked.size() >= kMaxUnacked) {
        // Gives up one entry, so the table holds 10000 at most; a late acknowledgement of that
        // message is still recorded, with type 0.
        m_unacked.erase(m_unacked.begin());
    }
    m_unacked.insert(msgId, type);
    emit pushed(m_id, msgId, type);
    return true;
}

bool KPushSession::sendRaw(const QByteArray& bytes)
{
    // Counts as one frame for dropAfterFrames, whatever the bytes hold.
    return _writeCounted(bytes);
}

bool KPushSession::sendFrame(quint32 type, quint64 msgId, const QByteArray& body)
{
    return _writeFrame(type, msgId, body);
}

void KPushSession::flush()
{
    if (!m_closed) {
        // Reaches the socket's own buffer alone; bytes in m_outgoing wait for their timer.
        m_socket->flush();
    }
}

bool KPushSession::sendBadHeader(BadHeader kind, quint64 msgId)
{
    const QByteArray body = protocol::serializeEventPayload(protocol::MessageItem());
    const bool secure = protocol::isSecure(m_format);
    QByteArray bytes;
    if (kind == BadHeader::OtherVariant) {
        // The layout of the variant this process does not speak.
        const quint16 headerLength =
            secure ? Message::kPlainHeaderLength : Message::kSecureHeaderLength;
        // Offsets: magic 0, version 4, header length 6, body length 8, type 12, message id 16. A
        // secure session sends 24 bytes with version 1, a plain one 25 bytes with version 3, where
        // offset 24 exists as well.
        bytes = QByteArray(headerLength, '\0');
        putLittleEndian<quint32>(bytes, 0, protocol::kFrameMagic);
        putLittleEndian<quint16>(bytes, 4,
                                 secure ? Message::kPlainVersion : Message::kSecureVersion);
        putLittleEndian<quint16>(bytes, 6, headerLength);
        putLittleEndian<quint32>(bytes, 8, quint32(body.size()));
        putLittleEndian<quint32>(bytes, 12, 100);
        putLittleEndian<quint64>(bytes, 16, msgId);
        if (!secure) {
            bytes[24] = 1;
        }
        bytes.append(body);
    } else {
        // Serialized correctly first, then one field is overwritten, so the rest of the header
        // stays valid. Version 2 and header length 10 belong to neither variant.
        Message(m_format, 100, msgId, body).serialize(bytes);
        switch (kind) {
        case BadHeader::Magic:
            putLittleEndian<quint32>(bytes, 0, 0x11223344u);
            break;
        case BadHeader::Version:
            putLittleEndian<quint16>(bytes, 4, 2);
            break;
        case BadHeader::HeaderLength:
            putLittleEndian<quint16>(bytes, 6, 10);
            break;
        case BadHeader::OtherVariant:
            break;
        }
    }
    return _writeCounted(bytes);
}

bool KPushSession::_writeFrame(quint32 type, quint64 msgId, const QByteArray& body)
{
    QByteArray bytes;
    Message(m_format, type, msgId, body).serialize(bytes);
    return _writeCounted(bytes);
}

bool KPushSession::_writeCounted(const QByteArray& bytes)
{
    const PushFaults& faults = m_server->faults();
    if (faults.silent || !isConnected() || m_closeWhenDrained) {
        return false;
    }
    ++m_framesWritten;
    if (faults.writeChunkSize <= 0 && m_outgoing.isEmpty()) {
        _captureWrite(bytes.constData(), m_socket->write(bytes));
        ++m_writeCalls;
    } else {
        m_outgoing.append(bytes);
        if (!m_writeTimer.isActive()) {
            m_writeTimer.start(qMax(0, faults.writeDelayMs));
        }
    }
    if (faults.dropAfterFrames > 0 && m_framesWritten >= faults.dropAfterFrames) {
        CN_INFO(QStringLiteral("dropping the connection after its frames") % QStringLiteral(", ") %
                CN_ITEM(m_id) % QStringLiteral(", ") % CN_ITEM(m_framesWritten));
        m_closeWhenDrained = true;
        _closeIfDrained();
    }
    return true;
}

void KPushSession::onWriteTick()
{
    if (m_closed || m_outgoing.isEmpty()) {
        return;
    }
    const int chunk = m_server->faults().writeChunkSize;
    const int size = chunk > 0 ? qMin(chunk, m_outgoing.size()) : m_outgoing.size();
    _captureWrite(m_outgoing.constData(), m_socket->write(m_outgoing.constData(), size));
    m_socket->flush();
    ++m_writeCalls;
    m_outgoing.remove(0, size);
    if (!m_outgoing.isEmpty()) {
        m_writeTimer.start(qMax(0, m_server->faults().writeDelayMs));
    } else {
        _closeIfDrained();
    }
}

void KPushSession::_closeIfDrained()
{
    if (m_closeWhenDrained && m_outgoing.isEmpty() && !m_closed) {
        m_closedByServer = true;
        m_socket->disconnectFromHost();
        if (m_socket->state() == QAbstractSocket::UnconnectedState) {
            onDisconnected();
        }
    }
}

void KPushSession::_captureWrite(const char* data, qint64 size)
{
    if (m_pcap && size > 0) {
        m_pcap->tcpData(m_pcapStream, false, QByteArray::fromRawData(data, int(size)));
    }
}

// A negative count never runs down, so the flood lasts until it is stopped or a push fails; 0
// sends nothing. A new call replaces the flood in progress, but flood_seq counts on.
bool KPushSession::startFlood(qint64 count, quint32 type, int size, int perTurn)
{
    if (!m_authenticated || m_closed) {
        return false;
    }
    m_floodLeft = count;
    m_floodType = type;
    // A perTurn of 0 with a count of 5000 stays 0 and means one burst. With an endless count it
    // becomes 256, since an endless burst would keep onStreamTick() in its loop.
    m_floodPerTurn = (perTurn > 0 || count > 0) ? perTurn : kFloodPushesPerTurn;
    m_floodItem = KPushServer::sizedItem(size);
    CN_INFO(QStringLiteral("flood") % QStringLiteral(", ") % CN_ITEM(m_id) % QStringLiteral(", ") %
            CN_ITEM(count) % QStringLiteral(", ") % CN_ITEM(type) % QStringLiteral(", ") %
            CN_ITEM(size));
    _scheduleStream();
    return true;
}

void KPushSession::stopFlood()
{
    m_floodLeft = 0;
}

bool KPushSession::startGarbage()
{
    if (!m_authenticated || m_closed) {
        return false;
    }
    CN_INFO(QStringLiteral("garbage") % QStringLiteral(", ") % CN_ITEM(m_id));
    m_garbage = true;
    _scheduleStream();
    return true;
}

void KPushSession::stopGarbage()
{
    m_garbage = false;
}

void KPushSession::_startFaultStreams()
{
    const PushFaults& faults = m_server->faults();
    if (faults.floodPushes != 0) {
        startFlood(faults.floodPushes, faults.floodPushType, faults.floodPushSize,
                   faults.floodPushesPerTurn);
    }
    if (faults.endlessGarbage) {
        startGarbage();
    }
}

bool KPushSession::_readingStopped() const
{
    return m_authenticated && m_server->faults().stopReadingAfterAuth;
}

qint64 KPushSession::_queuedBytes() const
{
    return m_socket->bytesToWrite() + m_outgoing.size();
}

// May be called again while a stream runs: UniqueConnection keeps it at one tick per signal, and
// an active timer is left alone. The first write comes from the event loop, not from inside the
// caller.
void KPushSession::_scheduleStream()
{
    // The client taking bytes makes room for more.
    connect(m_socket, &QTcpSocket::bytesWritten, this, &KPushSession::onStreamTick,
            Qt::UniqueConnection);
    if (!m_streamTimer.isActive()) {
        m_streamTimer.setSingleShot(true);
        connect(&m_streamTimer, &QTimer::timeout, this, &KPushSession::onStreamTick,
                Qt::UniqueConnection);
        m_streamTimer.start(0);
    }
}

void KPushSession::onStreamTick()
{
    if (m_closed || !m_authenticated || (m_floodLeft == 0 && !m_garbage)) {
        return;
    }
    // A burst (m_floodPerTurn 0) writes the rest of its flood at once.
    const bool burst = m_floodPerTurn <= 0;
    for (int i = 0; (burst || i < m_floodPerTurn) && m_floodLeft != 0; ++i) {
        if (!burst && _queuedBytes() >= kStreamQueueBytes) {
            return; // bytesWritten() brings the next part
        }
        protocol::MessageItem item = m_floodItem;
        item.header.insert("flood_seq", QByteArray::number(m_floodWritten));
        // Fails when the server is silent, the connection is closing or the body cannot be
        // encrypted; the flood then ends instead of trying again each turn.
        if (!push(m_server->nextMessageId(), m_floodType, item)) {
            m_floodLeft = 0;
            break;
        }
        ++m_floodWritten;
        if (m_floodLeft > 0) {
            --m_floodLeft;
        }
        // The push emits pushed(), and a listener may have dropped the session.
        if (m_closed) {
            return;
        }
    }
    if (burst && !m_closed) {
        // As much of it into the network at once as it takes, so that the
        // client finds it all waiting.
        m_socket->flush();
    }
    if (m_floodLeft == 0 && m_floodWritten > 0 && !m_garbage) {
        CN_INFO(QStringLiteral("flood written") % QStringLiteral(", ") % CN_ITEM(m_id) %
                QStringLiteral(", ") % CN_ITEM(m_floodWritten));
    }
    for (int i = 0; i < kGarbageWritesPerTurn && m_garbage; ++i) {
        if (_queuedBytes() >= kStreamQueueBytes) {
            return;
        }
        // Never the frame magic (00 79 83 4B) at any offset.
        static const QByteArray garbage(kGarbagePerWrite, 'G');
        // Each block counts as a frame for dropAfterFrames, and a refused write ends the garbage.
        if (!_writeCounted(garbage)) {
            m_garbage = false;
            break;
        }
        m_garbageWritten += garbage.size();
    }
    // Reached when the turn's share is used up before the queue is full, so the timer brings the
    // next turn without waiting for bytesWritten().
    if ((m_floodLeft != 0 || m_garbage) && !m_closed) {
        m_streamTimer.start(0);
    }
}

} // namespace cloud_notify::refserver
