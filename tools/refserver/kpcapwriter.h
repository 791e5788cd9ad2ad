// SPDX-License-Identifier: Apache-2.0
#pragma once

// A capture of the reference server's own traffic, written as it happens into
// a classic pcap file (raw IPv4 packets, microsecond time stamps), so that
// Wireshark and tshark can read a session without any capture privilege.
//
// TCP connections appear with a three-way handshake, sequence and
// acknowledgement numbers that count the bytes each side sent, and a closing
// FIN exchange; each read or write of the server is one segment (split at
// the largest IPv4 packet). UDP datagrams appear one packet each. Checksums
// are filled in. Every packet is flushed to the file at once, so a server
// that is killed leaves a readable capture.

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QString>

#include <memory>

namespace cloud_notify::refserver {

class KPcapWriter
{
public:
    KPcapWriter();
    ~KPcapWriter();
    KPcapWriter(const KPcapWriter&) = delete;
    KPcapWriter& operator=(const KPcapWriter&) = delete;

    // Creates (truncates) the file and writes the file header. False with the
    // reason when the file cannot be written.
    bool open(const QString& path, QString* error = nullptr);
    bool isOpen() const;
    void close();

    // A connection the client opened to the server: writes SYN, SYN-ACK and
    // ACK and returns the stream's handle (0 when no file is open).
    int tcpOpened(const QHostAddress& client, quint16 clientPort, const QHostAddress& server,
                  quint16 serverPort);
    // Bytes one side sent on the stream.
    void tcpData(int stream, bool fromClient, const QByteArray& bytes);
    // The connection ended: a FIN from the side that closed, the FIN of the
    // other side and the last ACK. The handle is then unknown.
    void tcpClosed(int stream, bool byServer);

    void udpDatagram(const QHostAddress& from, quint16 fromPort, const QHostAddress& to,
                     quint16 toPort, const QByteArray& bytes);

    // Opens a writer for path; null (with the reason) when it cannot.
    static std::shared_ptr<KPcapWriter> create(const QString& path, QString* error = nullptr);

private:
    struct Side
    {
        quint32 address = 0;
        quint16 port = 0;
        quint32 nextSeq = 0;
    };
    struct Stream
    {
        Side client;
        Side server;
    };

    enum TcpFlag : quint8
    {
        Fin = 0x01,
        Syn = 0x02,
        Push = 0x08,
        Ack = 0x10,
    };

    void _segment(Side& from, const Side& to, quint8 flags, const char* data, int size);
    void _ipPacket(quint8 protocol, quint32 from, quint32 to, const QByteArray& transport);
    void _record(const QByteArray& packet);
    static quint32 _ipv4(const QHostAddress& address);
    static quint16 _checksum(const QByteArray& bytes, quint32 seed = 0);
    static quint32 _pseudoHeaderSum(quint32 from, quint32 to, quint8 protocol, int length);

    QFile m_file;
    QHash<int, Stream> m_streams;
    int m_nextStream = 1;
    quint16 m_ipId = 1;
};

} // namespace cloud_notify::refserver
