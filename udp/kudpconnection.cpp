// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpconnection.h"

#include "channel/encrypterrorinfo.h"
#include "common/identity.h"
#include "common/log.h"
#include "crypto/kcloudchannelencrypt.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/messagetypes.h"
#include "report/kudpinfocollector.h"
#include "udp/kudpdatagrampump.h"
#include "udp/kudpreliablesender.h"
#include "udp/kudpsession.h"
#include "udp/kudpuponlinedetecthandler.h"

#include <optional>

namespace cloud_notify {

using protocol::SendError;

namespace {

// The room of the last borrowed body: the next one is pointed at its
// datagram's bytes without an allocation. Taken by a message while it is
// handled (one handled inside it, from a receiver's event loop, allocates) and
// given back by the message, not the connection, which a receiver may delete.
thread_local QByteArray t_bodyRoom;

// Lends the thread's room to one message for the time of its handling. While it is lent the room
// is null, which is how a message handled inside another one finds nothing to borrow. It must not
// outlive the message it refers to.
class BorrowedBody
{
public:
    // The thread's room is looked up once: every access of a thread_local of
    // a shared library is a call.
    explicit BorrowedBody(KUdpMessage& message) : m_message(message), m_room(t_bodyRoom)
    {
        m_message.swapBody(m_room);
    }
    ~BorrowedBody()
    {
        // If a message handled in between has already put its own body here, the room is no longer
        // null; that one is kept and this body goes with its message.
        if (m_room.isNull()) {
            m_message.swapBody(m_room);
        }
    }
    BorrowedBody(const BorrowedBody&) = delete;
    BorrowedBody& operator=(const BorrowedBody&) = delete;

private:
    KUdpMessage& m_message;
    QByteArray& m_room;
};

} // namespace

void KUdpConnection::registerMetaTypes()
{
    qRegisterMetaType<ConnectionState>("KUdpConnection::ConnectionState");
    qRegisterMetaType<ErrorType>("KUdpConnection::ErrorType");
    qRegisterMetaType<KUdpMessage>();
}

// Wires together the parts that do the work: the pump moves datagrams, the sender keeps packets
// until they are acknowledged, and the session runs the connection's state. They reach each other
// through callbacks and signals set up here, and their failures all come out as sigError.
KUdpConnection::KUdpConnection(protocol::FrameFormat format, const UdpSendLimits& limits,
                               QObject* parent)
    : QObject(parent), m_format(format),
      m_hostHandler(std::make_unique<KUdpConnectionHostHandler>())
{
    registerMetaTypes();
    // Reads m_pump only when called, so it can be handed to the sender before the pump exists.
    const auto write = [this](const QByteArray& datagram) { return m_pump->write(datagram); };
    m_sender = new KUdpReliableSender([this] { return isConnected(); }, write, limits, this);
    m_pump = new KUdpDatagramPump(
        *m_hostHandler, [this] { return connectionState() == SessionConnecting || isConnected(); },
        this);
    // Gives the session its hold on the pump as four functions: is it open, open it, close it,
    // write to it.
    KUdpSession::Wire wire{[this] { return m_pump->isOpen(); }, [this] { return m_pump->open(); },
                           [this] { m_pump->close(); }, write};
    m_session = new KUdpSession(format, *m_hostHandler, *m_sender, std::move(wire),
                                limits.reconnectMaxIntervalSeconds, this);
    CN_DEBUG(QStringLiteral("m_initSessionPkgInterval=") % logValue(InitSessionPkgIntervalMs) %
             QStringLiteral(", m_initSessionPkgMaxTryNum=") % logValue(InitSessionPkgMaxTryNum) %
             QStringLiteral(", m_bizPkgInterval=") % logValue(m_sender->intervalMs()) %
             QStringLiteral(", m_bizPkgMaxTryTimes=") % logValue(m_sender->maxTryTimes()) %
             QStringLiteral(", m_bizPkgMaxCache=") % logValue(m_sender->maxCache()));
    // Makes a handler that reports with a fixed error type. The type is captured by value because
    // the handler outlives this constructor.
    const auto errorOf = [this](ErrorType type) {
        return
            [this, type](quint64 msgId, quint32 msgType) { emit sigError(type, msgId, msgType); };
    };
    connect(m_sender, &KUdpReliableSender::gaveUp, this,
            [this](quint64 msgId, quint32 msgType, KUdpReliableSender::GiveUpReason reason) {
                // Every reason other than used-up tries is reported as a lost connection.
                const bool tries = reason == KUdpReliableSender::TriesExhausted;
                emit sigError(tries ? ErrorType::TimesLimit : ErrorType::Unconnected, msgId,
                              msgType);
            });
    connect(m_pump, &KUdpDatagramPump::ackWriteFailed, this, errorOf(ErrorType::SendFailed));
    connect(m_session, &KUdpSession::sigPendingDropped, this, errorOf(ErrorType::Unconnected));
    m_pump->setDatagramReceiver(
        [this](const char* data, int size) { _handleDatagram(data, size); });
    connect(m_session, &KUdpSession::sigConnectResult, this,
            [this](KUdpSession::State state, bool success, int code) {
                // The cast passes the bare number on, so ConnectionState and KUdpSession::State
                // must keep the same values for the same states.
                emit sigConnectResult(ConnectionState(state), success, code);
            });
    connect(m_session, &KUdpSession::sigBeginConnect, this, &KUdpConnection::sigBeginConnect);
    m_onlineDetect = new KUdpUpOnlineDetectHandler(this);
    m_session->setOnlineDetect(m_onlineDetect);
    connect(m_onlineDetect, &KUdpUpOnlineDetectHandler::finished, m_session,
            &KUdpSession::onOnlineDetectFinished);
}

// The sender, pump and session are child objects, destroyed by QObject's destructor after this
// class's own members, m_hostHandler included, are gone. So they are brought to rest here, while
// everything they refer to still exists. The session lets go of the detector before it is deleted,
// so it is not left with a dangling pointer.
KUdpConnection::~KUdpConnection()
{
    CN_DEBUG(QStringLiteral("entrance"));
    m_session->shutDown();
    m_pump->close();
    m_session->setOnlineDetect(nullptr);
    delete m_onlineDetect;
    m_onlineDetect = nullptr;
    m_sender->takeAll();
}

// The hosts are copied into the existing handler instead of replacing it, because the pump and the
// session were given a reference to that object.
void KUdpConnection::setConnectionInfo(const QString& userId, const QString& userSessionId,
                                       const KUdpConnectionHostHandler& hosts)
{
    CN_INFO(QStringLiteral("init user info ") % CN_ITEM(userId));
    m_session->setUser(userSessionId, localDeviceId());
    *m_hostHandler = hosts;
    KUdpInfoCollector::instance()->setUserInfo(userId, userSessionId);
}

void KUdpConnection::setEncryptEnabled(bool enabled)
{
    CN_DEBUG(CN_ITEM(enabled));
    m_session->setEncryptEnabled(enabled);
}

QString KUdpConnection::currentHostIp() const
{
    QString ip;
    quint16 port = 0;
    return m_hostHandler->currentHost(ip, port) ? ip : QString();
}

quint16 KUdpConnection::currentHostPort() const
{
    QString ip;
    quint16 port = 0;
    return m_hostHandler->currentHost(ip, port) ? port : quint16(0);
}

SendError KUdpConnection::_sendLinkPacket(quint64 msgId, qint64 linkType)
{
    return m_session->sendLinkPacket(msgId, linkType);
}

// Takes one of three ways: an acknowledgement inside a batch is queued in the pump, other packets
// without needAck are written once, and those with needAck are first stored in the sender. After a
// sigError only local values and constants are used, since a receiver may delete the connection.
SendError KUdpConnection::sendBizData(quint32 msgType, quint64 msgId, const QByteArray& body,
                                      bool needAck)
{
    if (!m_session->acceptsPackets()) {
        CN_INFO(QStringLiteral("closed--") % CN_ITEM(msgId) % QStringLiteral(", "));
        emit sigError(ErrorType::Unconnected, msgId, msgType);
        return SendError::Unconnected;
    }
    KUdpMessage message(m_format, msgType, msgId, m_session->sessionId());
    // A new message has an empty body already (an acknowledgement's).
    if (!body.isEmpty()) {
        message.setBody(body);
    }
    KUdpDatagramPump::AckQueueing queueing;
    // Only acknowledgements written during a batch are queued. If the pump does not take one and
    // names no error, it is written directly below like any other packet.
    if (!needAck && m_pump->inBatch() && msgType == protocol::MSGTYPE_SYS_ACK) {
        // Serialized by the pump into the room of earlier acknowledgements.
        queueing = m_pump->queueAck(message);
        if (queueing.queued) {
            return SendError::None;
        }
    }
    const QByteArray datagram = message.serialize();
    if (!needAck) {
        // An error from queueing is already the result; the packet is not written a second time.
        const SendError error =
            queueing.error != SendError::None ? queueing.error : m_pump->write(datagram);
        if (error != SendError::None) {
            emit sigError(ErrorType::SendFailed, msgId, msgType);
        }
        return error;
    }
    // Stored before it is written, so the entry exists by the time an answer can arrive. When the
    // cache is full, nothing is written at all.
    if (!m_sender->add(msgId, msgType, datagram)) {
        emit sigError(ErrorType::CacheLimit, msgId, msgType);
        return SendError::CacheLimit;
    }
    CN_INFO(QStringLiteral("send clientDataReq ") % CN_ITEM(msgId) % QStringLiteral(", ") %
            CN_ITEM(msgType));
    // A failed write is returned but raises no sigError here: the packet stays with the sender,
    // whose gaveUp signal reports the final failure.
    return m_pump->write(datagram);
}

// Sorts one datagram: link packets go to the session, business packets are decrypted, acknowledged
// and handed up, and everything else is dropped silently.
void KUdpConnection::_handleDatagram(const char* data, int size)
{
    KUdpMessage message(m_format);
    // The channel's receiver keeps no copy of the body: it may refer to the
    // pump's read buffer, which stays as it is while the packet is handled.
    // Receivers of the signal may keep the message: the body is a copy.
    std::optional<BorrowedBody> borrowed;
    // borrowed is declared after message and therefore destroyed before it, so the body can still
    // be swapped back.
    if (m_receiver) {
        borrowed.emplace(message);
    }
    const bool parsed = m_receiver ? message.parseBorrowing(data, size) : message.parse(data, size);
    if (!parsed) {
        return;
    }
    switch (protocol::checkUdpDatagram(message, m_session->sessionId())) {
    case protocol::UdpDatagramKind::Rejected:
    case protocol::UdpDatagramKind::OtherLinkRange:
        return;
    case protocol::UdpDatagramKind::Link:
        // Link packets are few: their body is the message's own.
        if (m_receiver) {
            // Parsing again replaces the borrowed body with a copy. The result needs no check, as
            // the same bytes have just been parsed successfully.
            message.parse(data, size);
        }
        m_session->handleLink(message);
        return;
    case protocol::UdpDatagramKind::Business:
        break;
    }
    // Business packets outside an established connection are dropped before decryption and leave
    // the sender's entries untouched.
    if (!isConnected()) {
        return;
    }
    // A packet that cannot be decrypted does not count as an answer: the sender keeps its entry
    // for that id, and no receiver sees the message.
    if (!_decryptMsg(message)) {
        CN_INFO(QStringLiteral("_decryptMsg error"));
        return;
    }
    m_sender->acknowledge(message.msgId());
    m_session->businessReceived(m_pump->readSerial());
    // Comes last because a receiver may delete the connection; no member may be used after this
    // call.
    _handUp(message);
}

void KUdpConnection::_handUp(const KUdpMessage& message)
{
    if (m_receiver) {
        // The receiver must not keep the message beyond this call, since its body may point into
        // the pump's read buffer. With a receiver set, the signal is not raised.
        m_receiver(message);
    } else {
        emit dataRecieved(message);
    }
}

bool KUdpConnection::_decryptMsg(KUdpMessage& message)
{
    // Messages with nothing to decrypt pass unchanged and raise no sigDataReport.
    if (!isEncryptEnabled() || message.body().isEmpty()) {
        return true;
    }
    QByteArray plain;
    const KEncrypt::CipherError code =
        KEncrypt::KCloudChannelEncrypt::instance().decrypt(message.body(), plain);
    const bool ok = code == KEncrypt::CipherError::None;
    if (!ok) {
        CN_DEBUG(QStringLiteral("encrypt failed, errorCode:%1").arg(KEncrypt::reportText(code)));
        // Whatever a failed decryption left behind is discarded, so the message ends up with an
        // empty body, neither ciphertext nor partial text.
        plain.clear();
    }
    message.setBody(plain);
    EncryptErrorInfo info(ok ? EncryptErrorInfo::Success : EncryptErrorInfo::DecryptFailed,
                          int(message.msgType()), int(code));
    emit sigDataReport(info);
    return ok;
}

} // namespace cloud_notify
