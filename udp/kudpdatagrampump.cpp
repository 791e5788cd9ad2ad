// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpdatagrampump.h"

#include "common/log.h"
#include "discovery/hostitem.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudpmessage.h"
#include "udp/kudpbatchreader.h"

#include <QUdpSocket>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace cloud_notify {

using protocol::SendError;

// The socket address collected acknowledgements are written to.
struct KUdpDatagramPump::AckDestination
{
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The acknowledgements of a batch go out when it ends, however it ends; those
// a batch left waiting when a receiver ran an event loop of its own go when a
// batch begins inside it.
class KUdpDatagramPump::BatchScope
{
public:
    explicit BatchScope(const QPointer<KUdpDatagramPump>& pump) : m_pump(pump)
    {
        if (++m_pump->m_batchDepth > 1 && !m_pump->m_queuedAcks.empty()) {
            m_pump->_flushAcks();
        }
    }
    ~BatchScope()
    {
        if (!m_pump) {
            return;
        }
        --m_pump->m_batchDepth;
        if (!m_pump->m_queuedAcks.empty()) {
            m_pump->_flushAcks();
        }
    }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

private:
    const QPointer<KUdpDatagramPump>& m_pump;
};

KUdpDatagramPump::KUdpDatagramPump(const KUdpConnectionHostHandler& hosts, AcceptCheck accepting,
                                   QObject* parent)
    : QObject(parent), m_hosts(hosts), m_accepting(std::move(accepting)), m_readTimer(this),
      m_ackDestination(std::make_unique<AckDestination>())
{
    m_readTimer.setSingleShot(true);
    m_readTimer.setInterval(0);
    connect(&m_readTimer, &QTimer::timeout, this, &KUdpDatagramPump::_readBatch);
    m_reader = new KUdpBatchReader(this);
    connect(m_reader, &KUdpBatchReader::readyRead, this, &KUdpDatagramPump::_onReadyRead);
}

KUdpDatagramPump::~KUdpDatagramPump() = default;

bool KUdpDatagramPump::open()
{
    if (m_socket) {
        return true;
    }
    CN_INFO(QStringLiteral("init socket"));
    m_socket = new QUdpSocket(this);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &KUdpDatagramPump::_onError);
#else
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::error), this,
            &KUdpDatagramPump::_onError);
#endif
    // The datagrams are read by the batch reader, not through the socket.
    const bool bound = m_socket->bind(QHostAddress(QHostAddress::Any), 0);
    if (!bound || !m_reader->open(m_socket->socketDescriptor())) {
        const QString error =
            bound ? QStringLiteral("no descriptor for the reader") : m_socket->errorString();
        CN_INFO(QStringLiteral("bind failed ") % CN_ITEM(error));
        close();
        return false;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    m_socketFamily = ::getsockname(int(m_socket->socketDescriptor()),
                                   reinterpret_cast<sockaddr*>(&local), &localLength) == 0
                         ? local.ss_family
                         : 0;
    m_ackWriter.startSocket(int(m_socket->socketDescriptor()));
    return true;
}

void KUdpDatagramPump::close()
{
    // Written before the socket goes, as they would have been at once.
    if (!m_queuedAcks.empty() && !_flushAcks()) {
        return;
    }
    m_readTimer.stop();
    m_reader->close();
    m_readLeft = ReadLeft();
    ++m_socketGeneration;
    if (!m_socket) {
        return;
    }
    QUdpSocket* socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}

bool KUdpDatagramPump::isOpen() const
{
    return !m_socket.isNull();
}

quint16 KUdpDatagramPump::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

void KUdpDatagramPump::_onError(QAbstractSocket::SocketError error)
{
    // Socket errors are not acted on: the session's timers cover lost packets.
    CN_DEBUG(CN_ITEM(int(error)));
}

// --- receiving ----------------------------------------------------------------------

void KUdpDatagramPump::_onReadyRead()
{
    // A batch is due on the next turn anyway; it takes these datagrams too.
    if (m_readTimer.isActive()) {
        return;
    }
    _readBatch();
}

void KUdpDatagramPump::_readBatch()
{
    // A receiver of a datagram may delete the pump or close its socket.
    const QPointer<KUdpDatagramPump> self(this);
    const BatchScope scope(self);
    if (!self) {
        // A receiver of a failure the scope's flush reported deleted it.
        return;
    }
    const quint64 generation = m_socketGeneration;
    // A receiver that runs an event loop of its own hears of the datagrams
    // that arrive meanwhile, whatever started this batch (the batch's end
    // decides how the next one starts). The batch that begins inside that
    // loop goes on where this one was, and this one ends when it sees it.
    const quint64 serial = ++m_batchSerial;
    m_reader->setNotificationEnabled(true);
    int handled = 0;
    // What the last batch left of its read goes first.
    if (!_dispatchRead(handled, self, generation, serial)) {
        return;
    }
    while (m_readLeft.slotCount == 0 && handled < ReadBatchDatagrams) {
        if (!m_socket || !m_reader->isOpen()) {
            return;
        }
        const int wanted = qMin(ReadBatchDatagrams - handled, int(KUdpBatchReader::SlotCount));
        const int read = m_reader->read(wanted);
        if (read < 0) {
            // The read took the socket's error away; it counts as a datagram.
            ++handled;
            continue;
        }
        m_readLeft = ReadLeft{read, 0, 0};
        ++m_readSerial;
        if (!_dispatchRead(handled, self, generation, serial)) {
            return;
        }
        if (m_readLeft.slotCount == 0 && read < wanted) {
            // The queue is empty: the reader's notification tells of more.
            m_reader->setNotificationEnabled(true);
            return;
        }
    }
    // More may wait: the next batch on the next turn, no notification until then.
    m_reader->setNotificationEnabled(false);
    m_readTimer.start();
}

bool KUdpDatagramPump::_dispatchRead(int& handled, const QPointer<KUdpDatagramPump>& self,
                                     quint64 generation, quint64 serial)
{
    ReadLeft& left = m_readLeft;
    while (left.slot < left.slotCount) {
        if (left.index >= m_reader->datagrams(left.slot)) {
            ++left.slot;
            left.index = 0;
            continue;
        }
        if (handled >= ReadBatchDatagrams) {
            // The rest of the read waits for the next batch.
            return true;
        }
        const int slot = left.slot;
        const int index = left.index++;
        ++handled;
        _dispatchReadDatagram(slot, index);
        if (!self || m_socketGeneration != generation || m_batchSerial != serial) {
            return false;
        }
    }
    left = ReadLeft();
    return true;
}

bool KUdpDatagramPump::_refreshHost()
{
    const HostItem* const current = m_hosts.currentHostItem();
    if (!current) {
        return false;
    }
    const HostItem& item = *current;
    // The view's text holds a reference to the text it was taken from, so
    // the same characters at the same place are the same text.
    if (item.port == m_host.port && item.ip.constData() == m_host.ip.constData() &&
        item.ip.size() == m_host.ip.size()) {
        return true;
    }
    const bool sameHost = item.port == m_host.port && item.ip == m_host.ip;
    m_host.ip = item.ip;
    if (!sameHost) {
        m_host.port = item.port;
        m_host.address = QHostAddress(item.ip);
        m_host.mappedValid = KUdpBatchReader::mappedAddress(m_host.address, m_host.mapped);
        ++m_host.serial;
    }
    return true;
}

void KUdpDatagramPump::_dispatchReadDatagram(int slot, int index)
{
    if (!m_accepting()) {
        return;
    }
    CN_VERBOSE(QStringLiteral("dispatch pending datagram"));
    if (!_refreshHost()) {
        const quint16 senderPort = m_reader->senderPort(slot);
        CN_VERBOSE(QStringLiteral("datagram from another endpoint ") % CN_ITEM(senderPort));
        return;
    }
    // The sender's bytes first; the address object only for a sender that
    // differs from them (another endpoint, or another form of the host).
    if (!m_host.mappedValid || !m_reader->senderIs(slot, m_host.mapped, m_host.port)) {
        const quint16 senderPort = m_reader->senderPort(slot);
        if (senderPort != m_host.port || !m_reader->senderAddress(slot).isEqual(
                                             m_host.address, QHostAddress::TolerantConversion)) {
            CN_VERBOSE(QStringLiteral("datagram from another endpoint ") % CN_ITEM(senderPort));
            return;
        }
    }
    // Handed up straight from the reader's slot: a message copies its body.
    _handUp(m_reader->data(slot, index), m_reader->size(slot, index));
}

void KUdpDatagramPump::_handUp(const char* data, int size)
{
    if (m_receiver) {
        m_receiver(data, size);
    } else {
        emit datagramReceived(data, size);
    }
}

void KUdpDatagramPump::_dispatchPendingDatagram(const QByteArray& datagram,
                                                const QHostAddress& sender, quint16 senderPort)
{
    if (!m_accepting()) {
        return;
    }
    CN_VERBOSE(QStringLiteral("dispatch pending datagram"));
    if (!_refreshHost() || senderPort != m_host.port ||
        !sender.isEqual(m_host.address, QHostAddress::TolerantConversion)) {
        CN_VERBOSE(QStringLiteral("datagram from another endpoint ") % CN_ITEM(senderPort));
        return;
    }
    ++m_readSerial;
    _handUp(datagram.constData(), datagram.size());
}

// --- writing ------------------------------------------------------------------------

SendError KUdpDatagramPump::_checkWrite(bool empty)
{
    if (!m_socket) {
        return SendError::SocketNull;
    }
    if (empty) {
        return SendError::DataEmpty;
    }
    if (!_refreshHost()) {
        return SendError::HostErr;
    }
    return SendError::None;
}

SendError KUdpDatagramPump::write(const QByteArray& datagram)
{
    // Whatever the batch collected goes first.
    if (!m_queuedAcks.empty() && !_flushAcks()) {
        // A receiver of a failure the flush reported deleted the pump.
        return SendError::Abandoned;
    }
    const SendError checked = _checkWrite(datagram.isEmpty());
    if (checked != SendError::None) {
        return checked;
    }
    const qint64 writeLen = m_socket->writeDatagram(datagram, m_host.address, m_host.port);
    const int size = datagram.size();
    CN_VERBOSE(QStringLiteral("buffer.size()=") % QString::number(size) % QStringLiteral(", ") %
               CN_ITEM(writeLen));
    if (writeLen < size) {
        CN_INFO(QStringLiteral("send error ") % CN_ITEM(writeLen));
        return SendError::WriteFail;
    }
    return SendError::None;
}

KUdpDatagramPump::AckQueueing KUdpDatagramPump::queueAck(quint64 msgId, quint32 msgType,
                                                         const QByteArray& datagram)
{
    const AckQueueing prepared = _prepareAck(datagram.isEmpty());
    if (!prepared.queued) {
        return prepared;
    }
    m_queuedAcks.push_back(QueuedAck{msgId, msgType});
    m_queuedAckDatagrams.push_back(datagram);
    return prepared;
}

KUdpDatagramPump::AckQueueing KUdpDatagramPump::queueAck(const KUdpMessage& message)
{
    // A serialized message is never empty: it has its header.
    const AckQueueing prepared = _prepareAck(false);
    if (!prepared.queued) {
        return prepared;
    }
    m_queuedAcks.push_back(QueuedAck{message.msgId(), message.msgType()});
    if (m_ackRoom.empty()) {
        m_queuedAckDatagrams.emplace_back();
    } else {
        m_queuedAckDatagrams.push_back(std::move(m_ackRoom.back()));
        m_ackRoom.pop_back();
    }
    message.serializeInto(m_queuedAckDatagrams.back());
    return prepared;
}

KUdpDatagramPump::AckQueueing KUdpDatagramPump::_prepareAck(bool empty)
{
    const SendError checked = _checkWrite(empty);
    if (checked != SendError::None) {
        return AckQueueing{false, checked};
    }
    if (!m_queuedAcks.empty() && m_host.serial != m_queuedAckHostSerial) {
        if (!_flushAcks()) {
            // A receiver of a failure the flush reported deleted the pump.
            return AckQueueing{false, SendError::Abandoned};
        }
        if (!m_socket) {
            // A receiver of a failure closed the socket.
            return AckQueueing{false, SendError::SocketNull};
        }
    }
    if (m_queuedAcks.empty() && !_setAckDestination()) {
        return AckQueueing{};
    }
    return AckQueueing{true, SendError::None};
}

bool KUdpDatagramPump::_setAckDestination()
{
    const QHostAddress& host = m_host.address;
    const quint16 port = m_host.port;
    AckDestination& to = *m_ackDestination;
    to = AckDestination();
    if (!m_host.mappedValid || !host.scopeId().isEmpty()) {
        return false;
    }
    if (m_socketFamily == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(to.address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&in6.sin6_addr, m_host.mapped, 16);
        to.length = sizeof(sockaddr_in6);
    } else if (m_socketFamily == AF_INET && host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(to.address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        std::memcpy(&in4.sin_addr, m_host.mapped + 12, 4);
        to.length = sizeof(sockaddr_in);
    } else {
        return false;
    }
    m_queuedAckHostSerial = m_host.serial;
    return true;
}

bool KUdpDatagramPump::_flushAcks()
{
    // Taken out first: a receiver of a failure may write again.
    std::vector<QueuedAck> acks;
    acks.swap(m_queuedAcks);
    std::vector<QByteArray> datagrams;
    datagrams.swap(m_queuedAckDatagrams);
    std::vector<qint64> written;
    written.swap(m_ackWritten);
    m_ackWriter.write(m_socket ? int(m_socket->socketDescriptor()) : -1,
                      reinterpret_cast<const sockaddr*>(&m_ackDestination->address),
                      m_ackDestination->length, datagrams, written);
    const QPointer<KUdpDatagramPump> self(this);
    for (size_t i = 0; i < acks.size(); ++i) {
        const qint64 writeLen = written[i];
        const int size = datagrams[i].size();
        CN_VERBOSE(QStringLiteral("buffer.size()=") % QString::number(size) % QStringLiteral(", ") %
                   CN_ITEM(writeLen));
        if (writeLen < size) {
            CN_INFO(QStringLiteral("send error ") % CN_ITEM(writeLen));
            emit ackWriteFailed(acks[i].msgId, acks[i].msgType);
            if (!self) {
                return false;
            }
        }
    }
    // The room goes back for the next batch unless a receiver queued anew;
    // the datagrams' room serves the next acknowledgements.
    for (QByteArray& datagram : datagrams) {
        if (m_ackRoom.size() >= size_t(ReadBatchDatagrams)) {
            break;
        }
        m_ackRoom.push_back(std::move(datagram));
    }
    if (m_queuedAcks.empty()) {
        acks.clear();
        datagrams.clear();
        m_queuedAcks.swap(acks);
        m_queuedAckDatagrams.swap(datagrams);
    }
    m_ackWritten.swap(written);
    return true;
}

} // namespace cloud_notify
