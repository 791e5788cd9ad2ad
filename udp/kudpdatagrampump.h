// SPDX-License-Identifier: Apache-2.0
#pragma once

// The UDP socket of a session connection and the datagrams through it.
//
// Binds the socket, reads what arrives in batches (KUdpBatchReader), drops
// datagrams from any endpoint but the current host, and hands the others up
// one by one (to the owner's receiver, or through datagramReceived without
// one) while its owner accepts them. At most
// ReadBatchDatagrams datagrams are handed up per turn of the event loop,
// however many a read took (the kernel may coalesce a burst into one slot);
// the rest follow on the next turns. The reads themselves never reach a
// receiver: a read fills the reader's slots, then the slots are handed up.
//
// A receiver of a datagram may write, close the socket, delete the
// pump's owner (and so the pump), or run an event loop of its own that starts
// another batch: the batch under way stops when it sees any of them.
//
// Acknowledgements (type 7168, written without one of their own) that arise
// while a batch is handed up are collected and written together with one
// sendmmsg (KUdpBatchWriter) when the batch ends; any other write during the
// batch writes the collected ones first, so the order of all writes is kept.
// A collected acknowledgement whose write failed is told by ackWriteFailed.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include "protocol/channelerrors.h"
#include "udp/kudpbatchwriter.h"

#include <functional>
#include <memory>
#include <vector>

class QUdpSocket;

namespace cloud_notify {

class KUdpBatchReader;
class KUdpMessage;
class KUdpConnectionHostHandler;
class KUdpDatagramPumpTestAccess;

class KUdpDatagramPump : public QObject
{
    Q_OBJECT
public:
    // The most datagrams handed up per turn of the event loop.
    static constexpr int ReadBatchDatagrams = 256;

    // Whether received datagrams are handed up now (else they are dropped).
    using AcceptCheck = std::function<bool()>;

    // Datagrams come from and go to the current host of `hosts`, which
    // outlives the pump.
    KUdpDatagramPump(const KUdpConnectionHostHandler& hosts, AcceptCheck accepting,
                     QObject* parent = nullptr);
    ~KUdpDatagramPump() override;

    // Binds a socket to any address (the socket there already does); false,
    // the reason logged, without a socket.
    bool open();
    // Writes the collected acknowledgements and closes the socket.
    void close();
    bool isOpen() const;
    // The local port of the socket, 0 without one.
    quint16 localPort() const;

    // Writes one datagram to the current host: None, or why not (SocketNull,
    // DataEmpty, HostErr, WriteFail).
    protocol::SendError write(const QByteArray& datagram);
    // Counts the reads of the socket whose datagrams are handed up (a
    // datagram handed up on its own is a read of its own): the datagrams of
    // one read arrived together. Never 0 while one is handed up.
    quint64 readSerial() const { return m_readSerial; }
    // Whether received datagrams are being handed up (nested handling
    // counts): acknowledgements may be collected then.
    bool inBatch() const { return m_batchDepth > 0; }
    // What queueAck did with an acknowledgement: collected it, left it to be
    // written at once (its destination has no socket address form; error
    // None), or found it cannot be written at all (error set).
    struct AckQueueing
    {
        bool queued = false;
        protocol::SendError error = protocol::SendError::None;
    };
    // Collects an acknowledgement of the running batch.
    AckQueueing queueAck(quint64 msgId, quint32 msgType, const QByteArray& datagram);
    // The same for the acknowledgement `message`, serialized into room that
    // earlier batches' acknowledgements left.
    AckQueueing queueAck(const KUdpMessage& message);

    // Called with every datagram handed up in place of datagramReceived
    // (the owner's direct path, without a signal).
    using DatagramReceiver = std::function<void(const char* data, int size)>;
    void setDatagramReceiver(DatagramReceiver receiver) { m_receiver = std::move(receiver); }

signals:
    void datagramReceived(const char* data, int size);
    void ackWriteFailed(quint64 msgId, quint32 msgType);

private:
    friend class KUdpDatagramPumpTestAccess;
    class BatchScope;

    void _onReadyRead();
    void _onError(QAbstractSocket::SocketError error);
    // Handles one batch of pending datagrams; schedules the next turn while
    // more remain.
    void _readBatch();
    // Hands up what is left of the reader's last read, counting each
    // datagram in `handled`, until that reaches ReadBatchDatagrams (the rest
    // stays in m_readLeft). False once a receiver deleted the pump (`self` is
    // then null), replaced its socket or ran another batch.
    bool _dispatchRead(int& handled, const QPointer<KUdpDatagramPump>& self, quint64 generation,
                       quint64 serial);
    // Hands up datagram `index` of the reader's `slot` if it is the current
    // host's.
    void _dispatchReadDatagram(int slot, int index);
    // One datagram of the current host to the receiver, or through
    // datagramReceived without one.
    void _handUp(const char* data, int size);
    // One datagram from `sender`, handed up if it is the current host's.
    void _dispatchPendingDatagram(const QByteArray& datagram, const QHostAddress& sender,
                                  quint16 senderPort);
    // Whether the handler has a usable current host (as its currentHost()
    // tells), the m_host fields brought up to it. Its entry is read in place:
    // an unchanged one costs no copy, no comparison of its text and no parse.
    bool _refreshHost();
    // The checks before a write; m_host is the destination when they pass.
    protocol::SendError _checkWrite(bool empty);
    // The checks of a collected acknowledgement, and the flush of those
    // collected for another destination; queued false when it is not
    // collected.
    AckQueueing _prepareAck(bool empty);
    // The socket address of the first collected acknowledgement, m_host's;
    // false when the host has no such form.
    bool _setAckDestination();
    // Writes the collected acknowledgements, in order; false if a receiver
    // of a failure it reported deleted the pump.
    bool _flushAcks();

    const KUdpConnectionHostHandler& m_hosts;
    const AcceptCheck m_accepting;
    DatagramReceiver m_receiver;
    QPointer<QUdpSocket> m_socket;
    // Single-shot, 0 ms: the next batch of datagrams on the next turn.
    QTimer m_readTimer;
    // Reads the socket's datagrams in batches; a child of the pump.
    KUdpBatchReader* m_reader = nullptr;
    // Counts the sockets closed: a batch stops when its socket goes.
    quint64 m_socketGeneration = 0;
    // The current host as _refreshHost last found it: its text (sharing the
    // handler's, which is how an unchanged entry is known), its port, its
    // address (parsed once per host) and its bytes as the reader compares
    // senders with them; the serial counts the changes of text or port.
    struct HostView
    {
        QString ip;
        quint16 port = 0;
        QHostAddress address;
        quint8 mapped[16] = {};
        bool mappedValid = false;
        quint64 serial = 0;
    };
    HostView m_host;
    // The address family of the socket's descriptor (AF_INET6 when bound
    // dual-stack), read once when it is bound.
    int m_socketFamily = 0;
    // Handling of received datagrams under way (nested handling counts).
    int m_batchDepth = 0;
    // Counts the batches begun: one that began inside another ends it.
    quint64 m_batchSerial = 0;
    // What the reader's last read holds that is not handed up yet: its
    // slot count, and the slot and datagram in it to go on with.
    struct ReadLeft
    {
        int slotCount = 0;
        int slot = 0;
        int index = 0;
    };
    ReadLeft m_readLeft;
    quint64 m_readSerial = 0;
    // Acknowledgements collected in the running batch (the packets they
    // answer, and their datagrams), and where they go.
    struct QueuedAck
    {
        quint64 msgId = 0;
        quint32 msgType = 0;
    };
    std::vector<QueuedAck> m_queuedAcks;
    std::vector<QByteArray> m_queuedAckDatagrams;
    // The datagrams of flushed acknowledgements, their room reused.
    std::vector<QByteArray> m_ackRoom;
    std::vector<qint64> m_ackWritten;
    // Writes them, equal ones as segmented runs; its tables are reused.
    KUdpBatchWriter m_ackWriter;
    // The m_host serial of the collected acknowledgements' destination.
    quint64 m_queuedAckHostSerial = 0;
    struct AckDestination;
    std::unique_ptr<AckDestination> m_ackDestination;
};

} // namespace cloud_notify
