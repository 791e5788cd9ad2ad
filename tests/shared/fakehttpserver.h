// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tests' HTTP server: the reference server's HTTP front end
// (refserver::KHttpServer, plain or TLS) on 127.0.0.1 with a port chosen by
// the system. Every request is recorded and announced, then answered by the
// test's handler (200 with an empty body when none is set) with any answer the
// front end can give: held, closed after it, streamed.

#include "tools/refserver/httprequest.h"
#include "tools/refserver/httpresponse.h"
#include "tools/refserver/khttpserver.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <functional>
#include <initializer_list>

namespace cloud_notify::test {

class FakeHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<refserver::HttpResponse(const refserver::HttpRequest&)>;

    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    // Serve TLS with this identity (call before listening).
    void setTlsIdentity(const QSslCertificate& certificate, const QSslKey& key);
    bool listen();
    quint16 port() const;
    QUrl baseUrl() const; // http://127.0.0.1:<port>, https:// with TLS
    void setHandler(Handler handler);
    QList<refserver::HttpRequest> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // TLS handshakes that failed (a client that does not trust the
    // certificate, say).
    int handshakeFailures() const { return m_handshakeFailures; }

    // The server itself: its connections, counters and streamed answers.
    refserver::KHttpServer& server() { return m_server; }
    const refserver::KHttpServer& server() const { return m_server; }

signals:
    void requestReceived(const cloud_notify::refserver::HttpRequest& request);

private:
    refserver::KHttpServer m_server;
    Handler m_handler;
    QList<refserver::HttpRequest> m_requests;
    int m_handshakeFailures = 0;
};

// Waits until none of the servers has received a request for `quietMs`, at
// most `timeoutMs` in all: requests a test's client sent asynchronously (or
// sent before aborting them) then no longer reach the next test.
void waitUntilQuiet(std::initializer_list<const FakeHttpServer*> servers, int quietMs = 150,
                    int timeoutMs = 3000);

} // namespace cloud_notify::test

Q_DECLARE_METATYPE(cloud_notify::refserver::HttpRequest)
