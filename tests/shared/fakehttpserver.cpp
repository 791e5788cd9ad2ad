// SPDX-License-Identifier: Apache-2.0
#include "fakehttpserver.h"

#include <QElapsedTimer>
#include <QTest>

namespace cloud_notify::test {

using refserver::HttpRequest;
using refserver::HttpResponse;

// Wraps a KHttpServer whose one handler stores each request, emits requestReceived and then asks
// the test's handler for the answer. The request is stored first, so a directly connected slot
// already finds it in requests(). m_handler is looked up per request, so a test can replace it
// while the server is listening.
FakeHttpServer::FakeHttpServer(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<HttpRequest>();
    m_server.setHandler([this](const HttpRequest& request) {
        m_requests.append(request);
        emit requestReceived(request);
        return m_handler ? m_handler(request) : HttpResponse();
    });
    connect(&m_server, &refserver::KHttpServer::tlsHandshakeFailed, this,
            [this] { ++m_handshakeFailures; });
}

FakeHttpServer::~FakeHttpServer()
{
    // Connections closed on the way out reach no handler of this object.
    m_server.disconnect(this);
    m_server.setHandler({});
}

void FakeHttpServer::setTlsIdentity(const QSslCertificate& certificate, const QSslKey& key)
{
    m_server.setTlsIdentity(certificate, key);
}

bool FakeHttpServer::listen()
{
    return m_server.listenLocal(0);
}

quint16 FakeHttpServer::port() const
{
    return m_server.serverPort();
}

QUrl FakeHttpServer::baseUrl() const
{
    return QUrl((m_server.isTls() ? QStringLiteral("https://127.0.0.1:%1")
                                  : QStringLiteral("http://127.0.0.1:%1"))
                    .arg(port()));
}

void FakeHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

// Compares the total of recorded requests before and after each pause of quietMs. The initial -1
// can't equal a count, so at least one pause takes place if timeoutMs is positive. With counts 2,
// 3, 3 it pauses twice and ends. The timeout is checked between pauses, so the last one can run
// past it.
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
