// SPDX-License-Identifier: Apache-2.0
#include "fakehttpsserver.h"

#include <QFile>
#include <QSslConfiguration>

namespace cloud_notify::test {
namespace {

// A file that cannot be opened gives an empty array, which parses to a null certificate or key, so
// listenTls() returns false.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool FakeHttpsServer::listenTls(const QString& certificateFile, const QString& keyFile)
{
    const QSslCertificate certificate(readFile(certificateFile), QSsl::Pem);
    const QSslKey key(readFile(keyFile), QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        return false;
    }
    // Set before listen(), so that the first connection already finds the identity.
    setTlsIdentity(certificate, key);
    return listen();
}

void trustTestCa()
{
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/ca.pem"), QSsl::Pem);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> certificates = configuration.caCertificates();
    // Appended to the existing list, because setCaCertificates() replaces the whole of it.
    certificates += ca;
    configuration.setCaCertificates(certificates);
    // Only new connections use the changed default.
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace cloud_notify::test
