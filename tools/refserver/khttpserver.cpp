// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/khttpserver.h"

#include "common/log.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

namespace cloud_notify::refserver {

namespace {

constexpr int kMaxHead = 64 * 1024;
constexpr qint64 kMaxBody = 1024 * 1024;
// A streamed answer is written in pieces of the answer's piece size, the next
// one once no more than one piece waits in the socket.

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // Other codes still get a well-formed status line, such as "HTTP/1.1 418 Status".
        return "Status";
    }
}

} // namespace

KHttpServer::KHttpServer(QObject* parent) : QTcpServer(parent) {}

KHttpServer::~KHttpServer()
{
    // Done here while m_connections still exists, since each abort can lead to _forget().
    closeAllConnections();
}

void KHttpServer::setTlsIdentity(const QSslCertificate& certificate, const QSslKey& key)
{
    m_certificate = certificate;
    m_key = key;
}

void KHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

bool KHttpServer::listenLocal(quint16 port)
{
    return listen(QHostAddress::LocalHost, port);
}

int KHttpServer::heldConnectionCount() const
{
    int count = 0;
    for (const Connection& connection : m_connections) {
        count += connection.held ? 1 : 0;
    }
    return count;
}

void KHttpServer::closeHeldConnections()
{
    // Works on a copy of the keys, because abort() can emit disconnected at once and _forget()
    // then changes the hash.
    const QList<QTcpSocket*> sockets = m_connections.keys();
    for (QTcpSocket* socket : sockets) {
        if (m_connections.value(socket).held) {
            socket->abort();
        }
    }
}

void KHttpServer::closeAllConnections()
{
    const QList<QTcpSocket*> sockets = m_connections.keys();
    for (QTcpSocket* socket : sockets) {
        socket->abort();
    }
}

// The socket is kept in m_connections and not queued as a pending connection, so
// nextPendingConnection() does not return it. The signals are connected before the handshake
// starts, so that an early failure is seen.
void KHttpServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = nullptr;
    QSslSocket* tlsSocket = nullptr;
    if (isTls()) {
        tlsSocket = new QSslSocket(this);
        socket = tlsSocket;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_accepted;
    m_connections.insert(socket, Connection());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { _forget(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket, tlsSocket](QAbstractSocket::SocketError) {
                // A TLS connection that fails or ends before its handshake is
                // done: the peer refused the certificate, as a rule.
                if (tlsSocket && !tlsSocket->isEncrypted()) {
                    // Must come before _forget(), because the failure is reported only while the
                    // connection still has its entry.
                    _handshakeFailed(socket, socket->errorString());
                }
                if (socket->state() != QAbstractSocket::ConnectedState) {
                    _forget(socket);
                }
            });
    if (tlsSocket) {
        connect(tlsSocket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                [this, tlsSocket](const QList<QSslError>& errors) {
                    _handshakeFailed(tlsSocket, errors.isEmpty() ? QStringLiteral("TLS error")
                                                                 : errors.first().errorString());
                    tlsSocket->abort();
                });
        // The client is not asked for a certificate of its own.
        tlsSocket->setPeerVerifyMode(QSslSocket::VerifyNone);
        tlsSocket->setLocalCertificate(m_certificate);
        tlsSocket->setPrivateKey(m_key);
        tlsSocket->startServerEncryption();
    }
}

void KHttpServer::_handshakeFailed(QTcpSocket* socket, const QString& reason)
{
    auto it = m_connections.find(socket);
    // Both sslErrors and errorOccurred can lead here for one connection; the flag lets the first
    // reason through and drops the rest.
    if (it != m_connections.end() && !it->handshakeFailed) {
        it->handshakeFailed = true;
        emit tlsHandshakeFailed(reason);
    }
}

void KHttpServer::_forget(QTcpSocket* socket)
{
    // An error and a disconnect can both call this. Only the call that removes the entry counts
    // the close and schedules the deletion, which is deferred because the socket may be emitting a
    // signal right now.
    if (m_connections.remove(socket) > 0) {
        ++m_closed;
        socket->disconnect(this);
        socket->deleteLater();
    }
}

void KHttpServer::_onReadyRead(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end()) {
        return;
    }
    if (it->held || it->closing) {
        socket->readAll(); // such a connection answers nothing more
        return;
    }
    it->buffer.append(socket->readAll());
    // One read can bring several requests, so the loop runs until the buffer holds no complete one
    // or the connection stops being served.
    for (;;) {
        it = m_connections.find(socket);
        if (it == m_connections.end() || it->held || it->closing) {
            return;
        }
        QByteArray& buffer = it->buffer;
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (buffer.size() > kMaxHead) {
                _write(socket, HttpResponse::text(431, "request head too large\n"), true);
            }
            return;
        }
        // A long head can arrive together with its end, in which case the size check above does
        // not see it.
        if (headEnd > kMaxHead) {
            _write(socket, HttpResponse::text(431, "request head too large\n"), true);
            return;
        }
        HttpRequest request;
        request.overTls = isTls();
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        // Splitting at "\n" leaves a "\r" on each line, which trimmed() removes; "GET /x HTTP/1.1"
        // must then give exactly three parts.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
            _write(socket, HttpResponse::text(400, "malformed request line\n"), true);
            return;
        }
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            // Splits at the first colon, so "Host: a:80" keeps "a:80" as its value. Lines without
            // a name are skipped, and names are stored in lower case for the lookups below.
            const int colon = line.indexOf(':');
            if (colon > 0) {
                request.headers.insert(line.left(colon).trimmed().toLower(),
                                       line.mid(colon + 1).trimmed());
            }
        }
        // The end of a body is found through Content-Length alone, so the bytes after this head
        // could not be told apart from a next request.
        if (!request.header("transfer-encoding").isEmpty()) {
            _write(socket, HttpResponse::text(501, "chunked bodies are not served\n"), true);
            return;
        }
        bool lengthOk = true;
        const QByteArray lengthText = request.header("content-length");
        // No Content-Length means no body. "abc" fails the conversion, while "-5" converts and is
        // caught by the sign test.
        const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
        if (!lengthOk || length < 0) {
            _write(socket, HttpResponse::text(400, "bad Content-Length\n"), true);
            return;
        }
        if (length > kMaxBody) {
            _write(socket, HttpResponse::text(413, "body too large\n"), true);
            return;
        }
        // Head, blank line and body: a head of 40 bytes with a 10-byte body needs 54. With fewer
        // the buffer stays as it is, and the head is parsed again on the next read.
        const qint64 total = qint64(headEnd) + 4 + length;
        if (buffer.size() < total) {
            return;
        }
        request.body = buffer.mid(headEnd + 4, int(length));
        // Consumed before the handler runs, since the handler may remove the connection and this
        // buffer with it. Bytes after the request stay for the next round.
        buffer.remove(0, int(total));

        const QUrl url = QUrl::fromEncoded(request.target);
        // path() decodes percent escapes: "/a%20b" reaches the handler as "/a b".
        request.path = url.path();
        request.query = QUrlQuery(url);

        const bool closeAfter = request.header("connection").toLower() == "close";
        const HttpResponse response =
            m_handler ? m_handler(request) : HttpResponse::text(404, "no handler\n");
        it = m_connections.find(socket);
        if (it == m_connections.end()) {
            return; // the handler closed the connections
        }
        if (response.hold) {
            // Input that follows is read and thrown away at the top of this method.
            it->held = true;
            it->buffer.clear();
            return;
        }
        _write(socket, response, closeAfter || response.close);
    }
}

void KHttpServer::_write(QTcpSocket* socket, const HttpResponse& response, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                     reasonPhrase(response.status) + "\r\n";
    for (const auto& header : response.headers) {
        out += header.first + ": " + header.second + "\r\n";
    }
    if (response.streamedSize >= 0) {
        // The connection ends with the stream; nothing after it is served.
        out += "Connection: close\r\n\r\n";
        socket->write(out);
        auto it = m_connections.find(socket);
        if (it == m_connections.end()) {
            return;
        }
        it->closing = true;
        it->buffer.clear();
        it->streamPrefix = response.body;
        it->streamOffset = 0;
        it->streamSize = qMax<qint64>(response.streamedSize, response.body.size());
        it->streamPiece = qBound(qint64(1), response.streamPieceSize, qint64(64 * 1024 * 1024));
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { _streamMore(socket); });
        if (auto* tlsSocket = qobject_cast<QSslSocket*>(socket)) {
            connect(tlsSocket, &QSslSocket::encryptedBytesWritten, this,
                    [this, socket] { _streamMore(socket); });
        }
        _streamMore(socket);
        return;
    }
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (close) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    out += response.body;
    socket->write(out);
    if (close) {
        auto it = m_connections.find(socket);
        if (it != m_connections.end()) {
            it->closing = true;
            it->buffer.clear();
        }
        socket->disconnectFromHost();
    }
}

void KHttpServer::_streamMore(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->streamSize < 0 ||
        socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    qint64 waiting = socket->bytesToWrite();
    if (auto* tlsSocket = qobject_cast<QSslSocket*>(socket)) {
        waiting += tlsSocket->encryptedBytesToWrite();
    }
    // At one piece or less the next is queued, so about two pieces wait at most, however large the
    // stream is.
    if (waiting > it->streamPiece) {
        return; // the client has not taken the last pieces yet
    }
    if (it->streamOffset >= it->streamSize) {
        // Marks the stream as finished, so later write signals return at the first check.
        it->streamSize = -1;
        socket->disconnectFromHost();
        return;
    }
    // With a 10-byte body, a size of 40000 and pieces of 16384, the writes are 16384, 16384 and
    // 7232 bytes. The first carries the body and 16374 spaces.
    const qint64 size = qMin(it->streamPiece, it->streamSize - it->streamOffset);
    QByteArray piece;
    if (it->streamOffset < it->streamPrefix.size()) {
        piece = it->streamPrefix.mid(int(it->streamOffset), int(size));
    }
    piece.append(QByteArray(int(size - piece.size()), ' '));
    // Moved on before write(), so a call entering again from a write signal would continue with
    // the next piece.
    it->streamOffset += size;
    m_streamedBytes += size;
    socket->write(piece);
}

} // namespace cloud_notify::refserver
