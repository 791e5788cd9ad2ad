// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kpcapwriter.h"

#include <QtEndian>

#include <chrono>
#include <random>

namespace cloud_notify::refserver {

namespace {
constexpr quint32 kPcapMagic = 0xA1B2C3D4; // microsecond time stamps
constexpr quint32 kSnapLength = 262144;
constexpr quint32 kLinkTypeRaw = 101; // each packet starts with its IPv4 header
constexpr int kIpHeaderLength = 20;
constexpr int kTcpHeaderLength = 20;
constexpr int kUdpHeaderLength = 8;
constexpr int kMaxIpPacket = 65535;
constexpr int kMaxTcpPayload = kMaxIpPacket - kIpHeaderLength - kTcpHeaderLength;
constexpr int kMaxUdpPayload = kMaxIpPacket - kIpHeaderLength - kUdpHeaderLength;
constexpr quint8 kProtocolTcp = 6;
constexpr quint8 kProtocolUdp = 17;
constexpr quint32 kLoopback = 0x7F000001;

template <typename T> void appendBigEndian(QByteArray& out, T value)
{
    uchar bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), int(sizeof(T)));
}

template <typename T> void appendLittleEndian(QByteArray& out, T value)
{
    uchar bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), int(sizeof(T)));
}

template <typename T> void putBigEndian(QByteArray& out, int at, T value)
{
    qToBigEndian(value, reinterpret_cast<uchar*>(out.data() + at));
}

quint32 initialSequence()
{
    static std::mt19937 random(std::random_device{}());
    return quint32(random());
}
} // namespace

KPcapWriter::KPcapWriter() = default;

KPcapWriter::~KPcapWriter()
{
    close();
}

std::shared_ptr<KPcapWriter> KPcapWriter::create(const QString& path, QString* error)
{
    auto writer = std::make_shared<KPcapWriter>();
    if (!writer->open(path, error)) {
        return nullptr;
    }
    return writer;
}

bool KPcapWriter::open(const QString& path, QString* error)
{
    close();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) {
            *error = QStringLiteral("capture file %1: %2").arg(path, m_file.errorString());
        }
        return false;
    }
    QByteArray header;
    appendLittleEndian<quint32>(header, kPcapMagic);
    appendLittleEndian<quint16>(header, 2); // format version 2.4
    appendLittleEndian<quint16>(header, 4);
    appendLittleEndian<qint32>(header, 0); // time zone: UTC
    appendLittleEndian<quint32>(header, 0);
    appendLittleEndian<quint32>(header, kSnapLength);
    appendLittleEndian<quint32>(header, kLinkTypeRaw);
    if (m_file.write(header) != header.size() || !m_file.flush()) {
        if (error) {
            *error = QStringLiteral("capture file %1: %2").arg(path, m_file.errorString());
        }
        m_file.close();
        return false;
    }
    return true;
}

bool KPcapWriter::isOpen() const
{
    return m_file.isOpen();
}

void KPcapWriter::close()
{
    m_streams.clear();
    if (m_file.isOpen()) {
        m_file.close();
    }
}

int KPcapWriter::tcpOpened(const QHostAddress& client, quint16 clientPort,
                           const QHostAddress& server, quint16 serverPort)
{
    if (!isOpen()) {
        return 0;
    }
    Stream stream;
    stream.client = {_ipv4(client), clientPort, initialSequence()};
    stream.server = {_ipv4(server), serverPort, initialSequence()};
    _segment(stream.client, stream.server, Syn, nullptr, 0);
    _segment(stream.server, stream.client, Syn | Ack, nullptr, 0);
    _segment(stream.client, stream.server, Ack, nullptr, 0);
    const int id = m_nextStream++;
    m_streams.insert(id, stream);
    return id;
}

void KPcapWriter::tcpData(int stream, bool fromClient, const QByteArray& bytes)
{
    const auto it = m_streams.find(stream);
    if (it == m_streams.end() || bytes.isEmpty()) {
        return;
    }
    Side& from = fromClient ? it->client : it->server;
    const Side& to = fromClient ? it->server : it->client;
    for (int at = 0; at < bytes.size(); at += kMaxTcpPayload) {
        _segment(from, to, Push | Ack, bytes.constData() + at,
                 qMin(kMaxTcpPayload, bytes.size() - at));
    }
}

void KPcapWriter::tcpClosed(int stream, bool byServer)
{
    const auto it = m_streams.find(stream);
    if (it == m_streams.end()) {
        return;
    }
    Side& first = byServer ? it->server : it->client;
    Side& second = byServer ? it->client : it->server;
    _segment(first, second, Fin | Ack, nullptr, 0);
    _segment(second, first, Fin | Ack, nullptr, 0);
    _segment(first, second, Ack, nullptr, 0);
    m_streams.erase(it);
}

void KPcapWriter::udpDatagram(const QHostAddress& from, quint16 fromPort, const QHostAddress& to,
                              quint16 toPort, const QByteArray& bytes)
{
    if (!isOpen() || bytes.size() > kMaxUdpPayload) {
        return;
    }
    const quint32 source = _ipv4(from);
    const quint32 destination = _ipv4(to);
    QByteArray udp;
    udp.reserve(kUdpHeaderLength + bytes.size());
    appendBigEndian<quint16>(udp, fromPort);
    appendBigEndian<quint16>(udp, toPort);
    appendBigEndian<quint16>(udp, quint16(kUdpHeaderLength + bytes.size()));
    appendBigEndian<quint16>(udp, 0);
    udp.append(bytes);
    quint16 sum = _checksum(
        udp, _pseudoHeaderSum(source, destination, kProtocolUdp, kUdpHeaderLength + bytes.size()));
    if (sum == 0) {
        sum = 0xFFFF; // 0 would mean "no checksum"
    }
    putBigEndian<quint16>(udp, 6, sum);
    _ipPacket(kProtocolUdp, source, destination, udp);
}

void KPcapWriter::_segment(Side& from, const Side& to, quint8 flags, const char* data, int size)
{
    QByteArray tcp;
    tcp.reserve(kTcpHeaderLength + size);
    appendBigEndian<quint16>(tcp, from.port);
    appendBigEndian<quint16>(tcp, to.port);
    appendBigEndian<quint32>(tcp, from.nextSeq);
    appendBigEndian<quint32>(tcp, (flags & Ack) ? to.nextSeq : 0);
    tcp.append(char((kTcpHeaderLength / 4) << 4));
    tcp.append(char(flags));
    appendBigEndian<quint16>(tcp, 65535); // window
    appendBigEndian<quint16>(tcp, 0);     // checksum, below
    appendBigEndian<quint16>(tcp, 0);     // urgent pointer
    if (size > 0) {
        tcp.append(data, size);
    }
    const quint16 sum = _checksum(
        tcp, _pseudoHeaderSum(from.address, to.address, kProtocolTcp, kTcpHeaderLength + size));
    putBigEndian<quint16>(tcp, 16, sum);
    // SYN and FIN take one sequence number each.
    from.nextSeq += quint32(size) + ((flags & (Syn | Fin)) ? 1 : 0);
    _ipPacket(kProtocolTcp, from.address, to.address, tcp);
}

void KPcapWriter::_ipPacket(quint8 protocol, quint32 from, quint32 to, const QByteArray& transport)
{
    QByteArray packet;
    packet.reserve(kIpHeaderLength + transport.size());
    packet.append(char(0x45)); // IPv4, 20 header bytes
    packet.append(char(0));
    appendBigEndian<quint16>(packet, quint16(kIpHeaderLength + transport.size()));
    appendBigEndian<quint16>(packet, m_ipId++);
    appendBigEndian<quint16>(packet, 0x4000); // don't fragment
    packet.append(char(64));                  // time to live
    packet.append(char(protocol));
    appendBigEndian<quint16>(packet, 0); // checksum, below
    appendBigEndian<quint32>(packet, from);
    appendBigEndian<quint32>(packet, to);
    putBigEndian<quint16>(packet, 10, _checksum(packet));
    packet.append(transport);
    _record(packet);
}

void KPcapWriter::_record(const QByteArray& packet)
{
    if (!isOpen()) {
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    QByteArray record;
    record.reserve(16 + packet.size());
    appendLittleEndian<quint32>(record, quint32(now / 1000000));
    appendLittleEndian<quint32>(record, quint32(now % 1000000));
    appendLittleEndian<quint32>(record, quint32(packet.size()));
    appendLittleEndian<quint32>(record, quint32(packet.size()));
    record.append(packet);
    if (m_file.write(record) != record.size() || !m_file.flush()) {
        m_file.close(); // a full disk ends the capture, not the server
    }
}

quint32 KPcapWriter::_ipv4(const QHostAddress& address)
{
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    return ok ? value : kLoopback;
}

quint16 KPcapWriter::_checksum(const QByteArray& bytes, quint32 seed)
{
    quint64 sum = seed;
    const auto* at = reinterpret_cast<const uchar*>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i + 1 < size; i += 2) {
        sum += quint32(at[i]) << 8 | at[i + 1];
    }
    if (size % 2 != 0) {
        sum += quint32(at[size - 1]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return quint16(~sum & 0xFFFF);
}

quint32 KPcapWriter::_pseudoHeaderSum(quint32 from, quint32 to, quint8 protocol, int length)
{
    return (from >> 16) + (from & 0xFFFF) + (to >> 16) + (to & 0xFFFF) + protocol + quint32(length);
}

} // namespace cloud_notify::refserver
