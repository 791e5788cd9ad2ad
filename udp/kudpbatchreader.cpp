// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpbatchreader.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cloud_notify {

namespace {

// Reads datagrams in batches through a duplicate of a socket's descriptor and hands them out one
// by one. open sets up the descriptor, the buffers and the notifier; each readyRead is meant to be
// followed by read, which fills slots and works out how each one divides into datagrams. The
// accessors then compute counts, positions and sizes from that result without copying. They do not
// check their indexes: a slot must be below the count the last read returned, and the next read
// overwrites its contents.
const quint8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Room for the control messages of a read: the size of each datagram of a
// coalesced run, and those the socket asks for itself (a QUdpSocket takes
// each datagram's destination address and hop limit).
constexpr size_t kControlBytes =
    CMSG_SPACE(sizeof(int)) + 2 * CMSG_SPACE(sizeof(in6_pktinfo)) + 2 * CMSG_SPACE(sizeof(int));

// The bytes a read put into a slot.
int slotBytes(const mmsghdr& header)
{
    return int(qMin<unsigned>(header.msg_len, KUdpBatchReader::SlotBytes));
}

// UDP_GRO is a property of the socket, not of the descriptor, so setting it through the duplicate
// also changes what the original descriptor receives.
bool setCoalescing(int fd, bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &value, sizeof value) == 0;
}

} // namespace

// The tables of recvmmsg, all indexed by slot: entry i of each array describes the same message.
// The headers point into the other arrays, so the struct lives on the heap and stays in place.
struct KUdpBatchReader::Slots
{
    std::array<mmsghdr, SlotCount> headers{};
    std::array<iovec, SlotCount> vectors{};
    std::array<sockaddr_storage, SlotCount> senders{};
    // The CMSG macros read cmsghdr structures straight from these bytes, so the buffer needs their
    // alignment.
    struct alignas(cmsghdr) Control
    {
        char bytes[kControlBytes];
    };
    std::array<Control, SlotCount> controls{};
    // Per slot: the size of each of its datagrams but the last (the slot's
    // whole size when it holds one).
    std::array<int, SlotCount> runSizes{};
};

KUdpBatchReader::KUdpBatchReader(QObject* parent)
    : QObject(parent), m_slots(std::make_unique<Slots>())
{}

KUdpBatchReader::~KUdpBatchReader()
{
    close();
}

bool KUdpBatchReader::open(qintptr descriptor)
{
    close();
    if (descriptor < 0) {
        return false;
    }
    // The reader owns this duplicate and closes it without closing the socket. Close-on-exec keeps
    // it out of programs the process starts.
    const int fd = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    m_fd = fd;
    // Without it (an older kernel) every datagram comes on its own.
    m_coalescing = setCoalescing(m_fd, true);
    if (m_room.size() != SlotCount * SlotBytes) {
        // Not written here: the pages become resident as datagrams fill them.
        m_room.resize(SlotCount * SlotBytes);
    }
    // Slot i starts at i * 65536, slot 3 at 196608 for example. These pointers hold as long as
    // m_room is not reallocated, which is why it is sized only once.
    for (int i = 0; i < SlotCount; ++i) {
        m_slots->vectors[i].iov_base = m_room.data() + qsizetype(i) * SlotBytes;
        m_slots->vectors[i].iov_len = SlotBytes;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KUdpBatchReader::readyRead);
    return true;
}

void KUdpBatchReader::close()
{
    // The notifier goes before its descriptor is closed; otherwise it would watch a number the
    // system may already have given to another file.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        delete m_notifier;
        m_notifier = nullptr;
    }
    if (m_fd >= 0) {
        // The socket outlives this descriptor: its own reads take single
        // datagrams again.
        if (m_coalescing) {
            setCoalescing(m_fd, false);
            m_coalescing = false;
        }
        ::close(m_fd);
        m_fd = -1;
    }
}

void KUdpBatchReader::setNotificationEnabled(bool enabled)
{
    if (m_notifier && m_notifier->isEnabled() != enabled) {
        m_notifier->setEnabled(enabled);
    }
}

int KUdpBatchReader::read(int max)
{
    if (m_fd < 0 || max < 1) {
        return 0;
    }
    const int count = qMin(max, int(SlotCount));
    Slots& s = *m_slots;
    for (int i = 0; i < count; ++i) {
        // recvmmsg writes the actual lengths and flags back into the header, so every field is set
        // afresh before each read.
        msghdr& header = s.headers[i].msg_hdr;
        header.msg_name = &s.senders[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &s.vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = m_coalescing ? s.controls[i].bytes : nullptr;
        header.msg_controllen = m_coalescing ? kControlBytes : 0;
        header.msg_flags = 0;
        s.headers[i].msg_len = 0;
    }
    int read = 0;
    do {
        // MSG_DONTWAIT makes the call return at once with whatever is queued, even if the socket
        // itself is in blocking mode.
        read = ::recvmmsg(m_fd, s.headers.data(), unsigned(count), MSG_DONTWAIT, nullptr);
    } while (read < 0 && errno == EINTR);
    if (read < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    for (int i = 0; i < read; ++i) {
        msghdr& header = s.headers[i].msg_hdr;
        const int whole = slotBytes(s.headers[i]);
        int runSize = whole;
        if (m_coalescing) {
            // Other control messages may come before the segment size, so the whole list is
            // searched.
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO &&
                    c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int segment = 0;
                    std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                    // A segment as large as the whole slot means a single datagram, for which
                    // runSize already is right.
                    if (segment > 0 && segment < whole) {
                        runSize = segment;
                    }
                }
            }
        }
        s.runSizes[i] = runSize;
    }
    return read;
}

int KUdpBatchReader::datagrams(int slot) const
{
    const int run = m_slots->runSizes[slot];
    // Rounds up, since the last datagram may be shorter: 3000 bytes in runs of 1200 give (3000 +
    // 1199) / 1200 = 3. An empty datagram has run size 0 and still counts as one.
    return run > 0 ? (slotBytes(m_slots->headers[slot]) + run - 1) / run : 1;
}

const char* KUdpBatchReader::data(int slot, int index) const
{
    return static_cast<const char*>(m_slots->vectors[slot].iov_base) +
           qsizetype(index) * m_slots->runSizes[slot];
}

int KUdpBatchReader::size(int slot, int index) const
{
    const int run = m_slots->runSizes[slot];
    // The last datagram gets what is left: in a slot of 3000 bytes with runs of 1200, index 2 has
    // 3000 - 2400 = 600.
    return qMin(run, slotBytes(m_slots->headers[slot]) - index * run);
}

quint16 KUdpBatchReader::senderPort(int slot) const
{
    const sockaddr_storage& sender = m_slots->senders[slot];
    if (sender.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(sender).sin6_port);
    }
    if (sender.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(sender).sin_port);
    }
    return 0;
}

// The port is expected in host byte order, the address bytes in network order. An IPv6 socket
// reports IPv4 senders in mapped form and an IPv4 socket reports them bare; both match the same
// host16.
bool KUdpBatchReader::senderIs(int slot, const quint8* host16, quint16 port) const
{
    const sockaddr_storage& sender = m_slots->senders[slot];
    if (sender.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sender);
        return ntohs(in6.sin6_port) == port && std::memcmp(&in6.sin6_addr, host16, 16) == 0;
    }
    if (sender.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(sender);
        return ntohs(in4.sin_port) == port && std::memcmp(host16, kMappedPrefix, 12) == 0 &&
               std::memcmp(&in4.sin_addr, host16 + 12, 4) == 0;
    }
    return false;
}

QHostAddress KUdpBatchReader::senderAddress(int slot) const
{
    const sockaddr_storage& sender = m_slots->senders[slot];
    if (sender.ss_family != AF_INET6 && sender.ss_family != AF_INET) {
        return QHostAddress();
    }
    return QHostAddress(reinterpret_cast<const sockaddr*>(&sender));
}

bool KUdpBatchReader::mappedAddress(const QHostAddress& address, quint8* host16)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        // toIPv4Address returns a number in host byte order; the comparison in senderIs needs the
        // bytes as they stand in the packet.
        const quint32 ip = htonl(address.toIPv4Address());
        std::memcpy(host16, kMappedPrefix, 12);
        std::memcpy(host16 + 12, &ip, 4);
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR ip = address.toIPv6Address();
        std::memcpy(host16, ip.c, 16);
        return true;
    }
    // host16 is left unwritten here, so it must not be used after a false result.
    return false;
}

} // namespace cloud_notify
