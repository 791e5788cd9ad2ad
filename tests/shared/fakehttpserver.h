#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <initializer_list>

class QTcpSocket;

namespace cloud_notify::test {

struct HttpRequest
{
    QByteArray method;
    QByteArray target;                    // path and query as sent
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QUrl url() const; // target resolved against http://localhost
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct HttpResponse
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool noReply = false;    // keep the connection open and never answer
    bool closeAfter = false; // close the connection after answering

    static HttpResponse json(const QByteArray& body, int status = 200);
};

// A small HTTP/1.1 server on QHostAddress::LocalHost with a port chosen by the
// system. Every request is recorded and answered by the handler (200 with an
// empty body when none is set). Keep-alive and pipelined requests are served in
// order; a request line or header block over 64 KiB closes the connection.
class FakeHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    bool listen();
    quint16 port() const;
    QUrl baseUrl() const; // http://127.0.0.1:<port>
    void setHandler(Handler handler);
    QList<HttpRequest> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived(const cloud_notify::test::HttpRequest& request);

protected:
    // Subclasses (a TLS server) wrap accepted sockets; the default serves them
    // as they are.
    virtual void serve(QTcpSocket* socket);

private slots:
    void onNewConnection();

private:
    void onReadyRead(QTcpSocket* socket);

    QTcpServer m_server;
    Handler m_handler;
    QList<HttpRequest> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

// Waits until none of the servers has received a request for `quietMs`, at
// most `timeoutMs` in all: requests a test's client sent asynchronously (or
// sent before aborting them) then no longer reach the next test.
void waitUntilQuiet(std::initializer_list<const FakeHttpServer*> servers, int quietMs = 150,
                    int timeoutMs = 3000);

} // namespace cloud_notify::test

Q_DECLARE_METATYPE(cloud_notify::test::HttpRequest)
