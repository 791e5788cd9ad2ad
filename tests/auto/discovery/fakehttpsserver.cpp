#include "fakehttpsserver.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>

namespace cloud_notify::test {
namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool TlsTcpServer::setIdentity(const QString& certificateFile, const QString& keyFile)
{
    m_certificate = QSslCertificate(readFile(certificateFile), QSsl::Pem);
    m_key = QSslKey(readFile(keyFile), QSsl::Rsa, QSsl::Pem);
    return !m_certificate.isNull() && !m_key.isNull();
}

void TlsTcpServer::incomingConnection(qintptr socketDescriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError) {
                if (!socket->isEncrypted()) {
                    ++m_handshakeFailures;
                }
            });
    addPendingConnection(socket);
    socket->startServerEncryption();
}

FakeHttpsServer::FakeHttpsServer(QObject* parent) : FakeHttpServer(parent)
{
    connect(&m_tls, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_tls.nextPendingConnection()) {
            serve(socket);
        }
    });
}

bool FakeHttpsServer::listenTls(const QString& certificateFile, const QString& keyFile)
{
    return m_tls.setIdentity(certificateFile, keyFile) && m_tls.listen(QHostAddress::LocalHost, 0);
}

QUrl FakeHttpsServer::httpsUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_tls.serverPort()));
}

void trustTestCa()
{
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/ca.pem"), QSsl::Pem);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> certificates = configuration.caCertificates();
    certificates += ca;
    configuration.setCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace cloud_notify::test
