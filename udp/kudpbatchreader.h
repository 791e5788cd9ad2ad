// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reads the datagrams of a UDP socket in batches, several per system call
// (recvmmsg), through a descriptor of its own that shares the socket's
// receive queue.
//
// The reader watches its descriptor with a QSocketNotifier and raises
// readyRead while datagrams wait; the QUdpSocket it reads for is left with
// its own reads unused (it stops notifying by itself once a notification
// finds datagrams it was not asked to read). Each slot has room for the
// largest UDP datagram, so nothing is truncated; the room is reused by every
// read and only the pages a datagram fills become resident.
//
// The socket takes coalesced receives (UDP_GRO) while the reader is open: a
// burst of equal-sized datagrams from one sender may then fill one slot,
// which the reader hands out again datagram by datagram, as they were sent.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QtGlobal>

#include <array>
#include <memory>

struct sockaddr_storage;

class QSocketNotifier;

namespace cloud_notify {

class KUdpBatchReader : public QObject
{
    Q_OBJECT
public:
    // Datagrams read by one system call at most.
    static constexpr int SlotCount = 32;
    // Room of each slot: the largest UDP datagram.
    static constexpr int SlotBytes = 65536;

    explicit KUdpBatchReader(QObject* parent = nullptr);
    ~KUdpBatchReader() override;

    // Starts reading for the bound socket `descriptor`; false if its
    // descriptor could not be duplicated.
    bool open(qintptr descriptor);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // Whether the socket takes coalesced receives (its kernel has them).
    bool isCoalescing() const { return m_coalescing; }
    // While off, readyRead is not raised (datagrams stay queued).
    void setNotificationEnabled(bool enabled);

    // Fills up to `max` slots (at most SlotCount) without waiting.
    // Returns how many were filled, 0 when none waits, -1 on an error of the
    // socket (which the read takes away; a later read goes on).
    int read(int max);

    // The datagrams in `slot` of the last read (one, or a coalesced run of
    // them, at least one), the one at `index` of them, and their sender.
    int datagrams(int slot) const;
    const char* data(int slot, int index = 0) const;
    int size(int slot, int index = 0) const;
    quint16 senderPort(int slot) const;
    // True if the sender is `host16` (an IPv6 address, IPv4 ones in their
    // mapped form) at `port`: a byte comparison, no address object.
    bool senderIs(int slot, const quint8* host16, quint16 port) const;
    QHostAddress senderAddress(int slot) const;

    // `address` in the form senderIs compares with; false if it has none.
    static bool mappedAddress(const QHostAddress& address, quint8* host16);

signals:
    void readyRead();

private:
    struct Slots;

    int m_fd = -1;
    bool m_coalescing = false;
    QSocketNotifier* m_notifier = nullptr;
    std::unique_ptr<Slots> m_slots;
    QByteArray m_room;
};

} // namespace cloud_notify
