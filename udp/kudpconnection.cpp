#include "udp/kudpconnection.h"

#include "channel/encrypterrorinfo.h"
#include "common/config.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "udp/kudpuponlinedetecthandler.h"

#include <QUdpSocket>

namespace cloud_notify {

KUdpConnection::BizPkg::~BizPkg() = default;

void KUdpConnection::registerMetaTypes()
{
    qRegisterMetaType<ConnectionState>("KUdpConnection::ConnectionState");
    qRegisterMetaType<ErrorType>("KUdpConnection::ErrorType");
    qRegisterMetaType<KUdpMessage>();
}

KUdpConnection::KUdpConnection(protocol::FrameFormat format, QObject* parent)
    : QObject(parent), m_format(format),
      m_hostHandler(std::make_unique<KUdpConnectionHostHandler>()),
      m_bizPkgInterval(udpBizPkgIntervalMs()), m_bizPkgMaxTryTimes(udpBizPkgMaxTryTimes()),
      m_bizPkgMaxCache(udpBizPkgMaxCache()), m_onlineDetect(new KUdpUpOnlineDetectHandler(this))
{
    registerMetaTypes();
}

KUdpConnection::~KUdpConnection() = default;

void KUdpConnection::setConnectionInfo(const QString&, const QString&,
                                       const KUdpConnectionHostHandler&)
{}
void KUdpConnection::setEncryptEnabled(bool enabled)
{
    m_encryptEnabled = enabled;
}
void KUdpConnection::connectToServer() {}
void KUdpConnection::startSessionRightNow() {}
void KUdpConnection::close() {}
bool KUdpConnection::sendBizData(quint32, quint64, const QByteArray&, QString&, bool)
{
    return false;
}
QString KUdpConnection::currentHostIp() const
{
    return QString();
}
quint16 KUdpConnection::currentHostPort() const
{
    return 0;
}
quint16 KUdpConnection::localPort() const
{
    return 0;
}
void KUdpConnection::onReadyRead() {}
void KUdpConnection::onError(QAbstractSocket::SocketError) {}
void KUdpConnection::onInitSessionTimeout() {}
void KUdpConnection::onKeepAliveTimeout() {}
void KUdpConnection::onSessionFailTimeout() {}
void KUdpConnection::onBizPkgTimeout() {}
void KUdpConnection::onOnlineDetectFinished() {}

} // namespace cloud_notify
