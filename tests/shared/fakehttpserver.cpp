#include "fakehttpserver.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

namespace cloud_notify::test {
namespace {

constexpr int kMaxHeaderBlock = 64 * 1024;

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
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

QUrl HttpRequest::url() const
{
    return QUrl(QStringLiteral("http://localhost")).resolved(QUrl::fromEncoded(target));
}

HttpResponse HttpResponse::json(const QByteArray& body, int status)
{
    HttpResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    response.body = body;
    return response;
}

FakeHttpServer::FakeHttpServer(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<HttpRequest>();
    connect(&m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
}

FakeHttpServer::~FakeHttpServer() = default;

bool FakeHttpServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpServer::port() const
{
    return m_server.serverPort();
}

QUrl FakeHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

void FakeHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void FakeHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        serve(socket);
    }
}

void FakeHttpServer::serve(QTcpSocket* socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
    if (socket->bytesAvailable() > 0) {
        onReadyRead(socket);
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer.append(socket->readAll());
    for (;;) {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            if (buffer.size() > kMaxHeaderBlock) {
                socket->abort();
            }
            return;
        }
        HttpRequest request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0) {
                request.headers.insert(line.left(colon).trimmed().toLower(),
                                       line.mid(colon + 1).trimmed());
            }
        }
        bool lengthOk = true;
        const qint64 length = request.headers.value("content-length", "0").toLongLong(&lengthOk);
        if (!lengthOk || length < 0) {
            socket->abort();
            return;
        }
        const qint64 total = headerEnd + 4 + length;
        if (buffer.size() < total) {
            return;
        }
        request.body = buffer.mid(headerEnd + 4, int(length));
        buffer.remove(0, int(total));

        m_requests.append(request);
        emit requestReceived(request);
        const HttpResponse response = m_handler ? m_handler(request) : HttpResponse();
        if (response.noReply) {
            continue;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                         reasonPhrase(response.status) + "\r\n";
        for (const auto& header : response.headers) {
            out += header.first + ": " + header.second + "\r\n";
        }
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        if (response.closeAfter) {
            out += "Connection: close\r\n";
        }
        out += "\r\n" + response.body;
        socket->write(out);
        if (response.closeAfter) {
            socket->disconnectFromHost();
            return;
        }
    }
}

void waitUntilQuiet(std::initializer_list<const FakeHttpServer*> servers, int quietMs,
                    int timeoutMs)
{
    const auto received = [servers] {
        int count = 0;
        for (const FakeHttpServer* server : servers) {
            count += server->requests().size();
        }
        return count;
    };
    QElapsedTimer elapsed;
    elapsed.start();
    for (int before = -1; before != received() && elapsed.elapsed() < timeoutMs;) {
        before = received();
        QTest::qWait(quietMs);
    }
}

} // namespace cloud_notify::test
