// SPDX-License-Identifier: Apache-2.0
#pragma once

// The HTTP/1.1 front end of the reference server: plain or TLS, bound to
// 127.0.0.1 only. Each complete request goes to the handler; its answer is
// written at once, streamed as the client reads it (HttpResponse::streamedSize),
// or the connection is held without an answer. Keep-alive requests on one
// connection are served in order.
//
// Limits: a request head over 64 KiB, a body over 1 MiB, a malformed
// Content-Length or a chunked body gets an error answer and the connection is
// closed.

#include "tools/refserver/httprequest.h"
#include "tools/refserver/httpresponse.h"

#include <QByteArray>
#include <QHash>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

namespace cloud_notify::refserver {

class KHttpServer : public QTcpServer
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit KHttpServer(QObject* parent = nullptr);
    ~KHttpServer() override;

    // Serve TLS with this certificate and key (call before listening).
    void setTlsIdentity(const QSslCertificate& certificate, const QSslKey& key);
    bool isTls() const { return !m_certificate.isNull(); }

    void setHandler(Handler handler);
    // Listens on 127.0.0.1; port 0 lets the system choose.
    bool listenLocal(quint16 port);

    // Connections whose request was held without an answer.
    int heldConnectionCount() const;
    void closeHeldConnections();
    void closeAllConnections();

    // Connections accepted and closed (by either side) so far.
    int connectionsAccepted() const { return m_accepted; }
    int connectionsClosed() const { return m_closed; }
    // Body bytes of streamed answers handed to the sockets so far: where a
    // client stopped reading, how far the stream got.
    qint64 streamedBytesWritten() const { return m_streamedBytes; }

signals:
    // A TLS handshake failed (the peer did not trust the certificate, ...):
    // once for each connection that failed or closed before its handshake was
    // done.
    void tlsHandshakeFailed(const QString& reason);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection
    {
        QByteArray buffer;
        bool held = false;            // a request was held without an answer
        bool closing = false;         // the last answer closes the connection
        bool handshakeFailed = false; // reported through tlsHandshakeFailed
        // A streamed answer on its way: its body so far and the total size.
        QByteArray streamPrefix;
        qint64 streamOffset = 0;
        qint64 streamSize = -1;
        qint64 streamPiece = 16 * 1024;
    };

    void _onReadyRead(QTcpSocket* socket);
    void _write(QTcpSocket* socket, const HttpResponse& response, bool close);
    void _streamMore(QTcpSocket* socket);
    void _handshakeFailed(QTcpSocket* socket, const QString& reason);
    void _forget(QTcpSocket* socket);

    Handler m_handler;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QTcpSocket*, Connection> m_connections;
    int m_accepted = 0;
    int m_closed = 0;
    qint64 m_streamedBytes = 0;
};

} // namespace cloud_notify::refserver
