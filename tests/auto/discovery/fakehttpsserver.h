// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fakehttpserver.h"

#include <QString>

namespace cloud_notify::test {

// The tests' HTTP server behind TLS, with the identity of two PEM files of
// data/ (server.pem and server.key, signed by the test CA; untrusted.pem and
// untrusted.key, self-signed). baseUrl() is https://127.0.0.1:<port>.
class FakeHttpsServer : public FakeHttpServer
{
    Q_OBJECT
public:
    using FakeHttpServer::FakeHttpServer;
    // Listens on 127.0.0.1 with a port chosen by the system; false when a
    // file does not hold a certificate or an RSA key.
    bool listenTls(const QString& certificateFile, const QString& keyFile);
};

// The test CA (data/ca.pem) added to the default TLS configuration, so that
// the server certificate data/server.pem is trusted.
void trustTestCa();

} // namespace cloud_notify::test
