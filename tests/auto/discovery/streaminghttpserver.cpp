/*
 * Serves a reply of a chosen size without announcing its length, and counts how much of it was
 * written. Each connection waits for the end of the request header, sends the head, and then lets
 * bytesWritten drive the body piece by piece until the total is reached. setResponse should come
 * before the first request, as the response is read from the members while streaming.
 */
#include "streaminghttpserver.h"

#include <QTcpSocket>

#include <memory>

namespace cloud_notify::test {

StreamingHttpServer::StreamingHttpServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++m_connections;
            socket->setParent(this);
            auto header = std::make_shared<QByteArray>();
            // Shared because writeMore is copied into two connections, and both copies must
            // advance the same position.
            auto offset = std::make_shared<qint64>(0);
            auto writeMore = [this, socket, offset] {
                if (socket->state() != QAbstractSocket::ConnectedState ||
                    socket->bytesToWrite() > m_piece) {
                    return;
                }
                if (*offset >= m_total) {
                    // Pending bytes are still sent before the socket closes, and the close is what
                    // ends the body.
                    socket->disconnectFromHost();
                    return;
                }
                // With a 10-byte prefix, a total of 40000 and 16384-byte pieces, the pieces are 10
                // + 16374 spaces, then 16384, then 7232.
                QByteArray piece =
                    m_prefix.mid(int(qMin<qint64>(*offset, m_prefix.size())), m_piece);
                piece.append(QByteArray(
                    int(qMin<qint64>(m_piece - piece.size(), m_total - *offset - piece.size())),
                    ' '));
                *offset += piece.size();
                m_written += piece.size();
                socket->write(piece);
            };
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, header, writeMore] {
                // Once answered, the buffer holds only this marker, so later input is discarded
                // and cannot start a second reply.
                if (header->endsWith("\r\n\r\n")) {
                    socket->readAll();
                    return;
                }
                header->append(socket->readAll());
                if (header->contains("\r\n\r\n")) {
                    *header = "\r\n\r\n";
                    socket->write(m_head + "Connection: close\r\n\r\n");
                    writeMore();
                }
            });
            connect(socket, &QTcpSocket::bytesWritten, this, writeMore);
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                ++m_closed;
                socket->deleteLater();
            });
        }
    });
}

bool StreamingHttpServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl StreamingHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

void StreamingHttpServer::setResponse(const QByteArray& statusAndHeaders, const QByteArray& prefix,
                                      qint64 totalSize)
{
    m_head = statusAndHeaders;
    m_prefix = prefix;
    m_total = totalSize;
}

} // namespace cloud_notify::test
