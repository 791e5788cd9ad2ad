#pragma once

#include "fakehttpserver.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>

namespace cloud_notify::test {

// Accepts loopback connections as server-side TLS sockets.
class TlsTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TlsTcpServer(QObject* parent = nullptr) : QTcpServer(parent) {}
    bool setIdentity(const QString& certificateFile, const QString& keyFile);
    int handshakeFailures() const { return m_handshakeFailures; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    int m_handshakeFailures = 0;
};

// The in-process HTTP server of the tests behind TLS: requests are served by
// the handler of FakeHttpServer once the handshake is done.
class FakeHttpsServer : public FakeHttpServer
{
    Q_OBJECT
public:
    explicit FakeHttpsServer(QObject* parent = nullptr);
    // Listens on 127.0.0.1 with a port chosen by the system.
    bool listenTls(const QString& certificateFile, const QString& keyFile);
    quint16 tlsPort() const { return m_tls.serverPort(); }
    QUrl httpsUrl() const; // https://127.0.0.1:<port>
    int handshakeFailures() const { return m_tls.handshakeFailures(); }

private:
    TlsTcpServer m_tls;
};

// The test CA (data/ca.pem) added to the default TLS configuration, so that
// the server certificate data/server.pem is trusted.
void trustTestCa();

} // namespace cloud_notify::test
