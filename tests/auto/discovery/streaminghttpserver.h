#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QUrl>

namespace cloud_notify::test {

// Answers every connection, once its request header block has arrived, with a
// fixed status line and headers and no Content-Length, then streams the body
// (a prefix, then spaces up to the total size) in pieces as the client takes
// them, and closes: a reply whose length the client learns only by reading
// it. Listens on 127.0.0.1 with a port chosen by the system.
class StreamingHttpServer : public QObject
{
    Q_OBJECT
public:
    explicit StreamingHttpServer(QObject* parent = nullptr);
    bool listen();
    QUrl baseUrl() const;
    void setResponse(const QByteArray& statusAndHeaders, const QByteArray& prefix,
                     qint64 totalSize);
    // Bytes written at a time, and at most waiting to be sent before the next
    // piece goes; 16 KiB unless set.
    void setPieceSize(int bytes) { m_piece = bytes; }
    int connections() const { return m_connections; }
    int closedConnections() const { return m_closed; }
    // Bytes of body written before the client went away or the body ended.
    qint64 bodyBytesWritten() const { return m_written; }

private:
    QTcpServer m_server;
    QByteArray m_head;
    QByteArray m_prefix;
    qint64 m_total = 0;
    int m_piece = 16 * 1024;
    int m_connections = 0;
    int m_closed = 0;
    qint64 m_written = 0;
};

} // namespace cloud_notify::test
