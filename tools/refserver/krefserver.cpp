// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/krefserver.h"

#include "common/config.h"
#include "common/log.h"
#include "host/kcommonsettings.h"
#include "host/klumcloudsettings.h"
#include "tools/refserver/kcdnendpoint.h"
#include "tools/refserver/kcookiekeypair.h"
#include "tools/refserver/khttpserver.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kpcapwriter.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/ktlsidentity.h"
#include "tools/refserver/kudppushserver.h"

#include <QFile>
#include <QSslConfiguration>

namespace cloud_notify::refserver {

namespace {
const QString kLocalHost = QStringLiteral("127.0.0.1");
// Statistics requests are accepted and dropped.
const QString kReportPathPrefix = QStringLiteral("/lumv6internet/");
} // namespace

const QString KRefServer::kUdpUserType = QStringLiteral("10");

// The parts are children of this object: they are made once, live through any number of start()
// and stop() calls, and are deleted with it.
KRefServer::KRefServer(QObject* parent)
    : QObject(parent), m_login(new KLoginEndpoint(this)), m_cdn(new KCdnEndpoint(this)),
      m_push(new KPushServer(this)), m_udp(new KUdpPushServer(this)), m_http(new KHttpServer(this)),
      m_https(new KHttpServer(this))
{
    // Both ports share one handler, so a path gets the same treatment over HTTP and HTTPS.
    auto route = [this](const HttpRequest& request) { return _route(request); };
    m_http->setHandler(route);
    m_https->setHandler(route);
    connect(m_login, &KLoginEndpoint::tokenIssued, m_push, &KPushServer::addToken);
    connect(m_login, &KLoginEndpoint::tokenIssued, m_udp, &KUdpPushServer::addToken);
}

KRefServer::~KRefServer()
{
    // The parts still exist here, because the base class deletes its children only after this body
    // has run.
    stop();
}

bool KRefServer::start(const RefServerConfig& config, QString* error)
{
    stop();
    m_config = config;
    auto fail = [this, error](const QString& reason) {
        CN_WARNING(QStringLiteral("reference server not started: ") % reason);
        if (error) {
            *error = reason;
        }
        stop();
        return false;
    };

    m_push->setFrameFormat(config.frameFormat);
    m_udp->setFrameFormat(config.frameFormat);
    QString reason;
    m_cookieKey = KCookieKeyPair::shared(&reason);
    if (!m_cookieKey) {
        return fail(reason);
    }
    m_login->setCookieKey(m_cookieKey);
    m_cdn->setCookieKey(m_cookieKey);
    if (!config.pcapFile.isEmpty()) {
        m_pcap = KPcapWriter::create(config.pcapFile, &reason);
        if (!m_pcap || !_writeCipherKeys(config.pcapFile + QStringLiteral(".keys"), &reason)) {
            return fail(reason);
        }
    }
    m_push->setPcapWriter(m_pcap);
    m_udp->setPcapWriter(m_pcap);

    if (!m_push->listen(config.pushPort)) {
        return fail(QStringLiteral("push port %1: %2")
                        .arg(config.pushPort)
                        .arg(QStringLiteral("cannot listen")));
    }
    if (!m_udp->listen(config.udpPort)) {
        return fail(QStringLiteral("UDP port %1: %2")
                        .arg(config.udpPort)
                        .arg(QStringLiteral("cannot bind")));
    }
    if (!m_http->listenLocal(config.httpPort)) {
        return fail(
            QStringLiteral("HTTP port %1: %2").arg(config.httpPort).arg(m_http->errorString()));
    }
    if (config.https) {
        m_tlsIdentity = KTlsIdentity::shared(&reason);
        if (!m_tlsIdentity) {
            return fail(reason);
        }
        m_https->setTlsIdentity(m_tlsIdentity->certificate(), m_tlsIdentity->privateKey());
        if (!m_https->listenLocal(config.httpsPort)) {
            return fail(QStringLiteral("HTTPS port %1: %2")
                            .arg(config.httpsPort)
                            .arg(m_https->errorString()));
        }
    }

    m_login->setConnectors(
        {QString(kLocalHost + QLatin1Char(':') + QString::number(m_push->port()))});
    m_login->setUdpConnectors(
        {QString(kLocalHost + QLatin1Char(':') + QString::number(m_udp->port()))});
    m_login->setCipher(config.cipher);
    m_push->setCipher(config.cipher);
    m_push->setChannelName(config.channelName);
    m_udp->setCipher(config.cipher);
    m_udp->setChannelName(config.channelName);
    m_running = true;
    CN_INFO(QStringLiteral("reference server started") % QStringLiteral(", ") %
            CN_ITEM(pushPort()) % QStringLiteral(", ") % CN_ITEM(udpPort()) % QStringLiteral(", ") %
            CN_ITEM(httpPort()) % QStringLiteral(", ") % CN_ITEM(httpsPort()) %
            QStringLiteral(", ") % CN_ITEM(secure()));
    return true;
}

void KRefServer::stop()
{
    m_push->close();
    m_udp->close();
    m_http->closeAllConnections();
    m_http->close();
    m_https->closeAllConnections();
    m_https->close();
    m_push->setPcapWriter(nullptr);
    m_udp->setPcapWriter(nullptr);
    m_pcap.reset();
    m_running = false;
}

bool KRefServer::_writeCipherKeys(const QString& path, QString* error) const
{
    // One line, "<algorithm> <key hex> <iv hex>" (aes, rc4, 3des or none; "-"
    // for what is absent): what a capture reader needs to decrypt the bodies.
    QFile file(path);
    // Bodies go through the cipher only with channel security.
    const CipherSpec cipher = secure() ? m_config.cipher : CipherSpec();
    const QByteArray none("-");
    const QByteArray line =
        (cipher.isSet() ? CipherSpec::nameForType(cipher.type).toUtf8() : QByteArray("none")) +
        ' ' + (cipher.key.isEmpty() ? none : cipher.key.toHex()) + ' ' +
        (cipher.iv.isEmpty() ? none : cipher.iv.toHex()) + '\n';
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(line) != line.size()) {
        if (error) {
            *error = QStringLiteral("key file %1: %2").arg(path, file.errorString());
        }
        return false;
    }
    return true;
}

bool KRefServer::isRunning() const
{
    return m_running;
}

quint16 KRefServer::pushPort() const
{
    return m_push->port();
}

quint16 KRefServer::udpPort() const
{
    return m_udp->port();
}

quint16 KRefServer::httpPort() const
{
    return m_http->serverPort();
}

// Zero means that HTTPS is off; the URL, certificate and settings methods below test for it.
quint16 KRefServer::httpsPort() const
{
    return m_https->isListening() ? m_https->serverPort() : 0;
}

QUrl KRefServer::httpBaseUrl() const
{
    return QUrl(QStringLiteral("http://%1:%2").arg(kLocalHost).arg(httpPort()));
}

QUrl KRefServer::httpsBaseUrl() const
{
    if (httpsPort() == 0) {
        return QUrl();
    }
    return QUrl(QStringLiteral("https://%1:%2").arg(kLocalHost).arg(httpsPort()));
}

QUrl KRefServer::loginUrl(bool https) const
{
    const QUrl base = https ? httpsBaseUrl() : httpBaseUrl();
    // Without this check setPath() would turn the empty base into a URL with a path but no host.
    if (base.isEmpty()) {
        return QUrl();
    }
    QUrl url = base;
    url.setPath(KLoginEndpoint::kLoginPath);
    return url;
}

// The path needs its leading slash, since a URL with a host and a relative path is not valid.
QUrl KRefServer::cdnUrl(const QString& path) const
{
    QUrl url = httpBaseUrl();
    url.setPath(path);
    return url;
}

QSslCertificate KRefServer::certificate() const
{
    // The identity outlives stop() and a later start() without HTTPS, so having one is not enough:
    // the port must be listening too.
    return m_tlsIdentity && httpsPort() != 0 ? m_tlsIdentity->certificate() : QSslCertificate();
}

void KRefServer::trustCertificateInProcess() const
{
    const QSslCertificate cert = certificate();
    if (cert.isNull()) {
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = configuration.caCertificates();
    // Repeated calls add the certificate once. Sockets that already exist keep the configuration
    // they have; only later ones see the new default.
    if (!authorities.contains(cert)) {
        authorities.append(cert);
        configuration.setCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
}

QList<ClientSetting> KRefServer::clientSettings(bool useLoginService, bool udp) const
{
    const QString plainBase = httpBaseUrl().toString();
    // Without HTTPS the secure login addresses fall back to the plain one, so those keys always
    // hold an address that this server answers on.
    const QString secureBase = httpsPort() != 0 ? httpsBaseUrl().toString() : plainBase;
    QList<ClientSetting> settings;
    auto cloud = [&settings](const QString& key, const QVariant& value) {
        settings.append(ClientSetting{ClientSetting::Cloud, key, value});
    };
    auto common = [&settings](const QString& key, const QVariant& value) {
        settings.append(ClientSetting{ClientSetting::Common, key, value});
    };
    cloud(QStringLiteral("vevavivodova/enableCloudChannelSecurity"), secure());
    cloud(QStringLiteral("vevavivodova/enableTcpLoginService"), useLoginService);
    cloud(QStringLiteral("vevavivodova/key_/udpBiz"), udp);
    cloud(QStringLiteral("vevavivodova/key_/CldntfyServerList"),
          QString(kLocalHost + QLatin1Char(':') + QString::number(pushPort())));
    cloud(QStringLiteral("vevavivodova/key_/cdnServiceUrl"),
          cdnUrl(udp ? KCdnEndpoint::kUdpParamsPath : KCdnEndpoint::kTcpParamsPath).toString());
    cloud(QStringLiteral("vevavivodova/key_/authPubKeyUrl"),
          cdnUrl(KCdnEndpoint::kPublicKeysPath).toString());
    if (httpsPort() != 0) {
        cloud(QStringLiteral("vevavivodova/key_/loginServiceUrlHttps"), loginUrl(true).toString());
    }
    if (udp) {
        // The user type alone decides the account check.
        common(QStringLiteral("featsw/EnablePrivilegeID"), false);
    }
    common(QStringLiteral("domain/intranet"), false);
    common(QStringLiteral("domain/urls/nvopush-login-tcp"), plainBase);
    common(QStringLiteral("domain/urls/nvopush-login"), plainBase);
    common(QStringLiteral("domain/urls/logintcp"), secureBase);
    common(QStringLiteral("domain/urls/logintcpnv"), secureBase);
    common(QStringLiteral("domain/urls/login-psvr"), secureBase);
    return settings;
}

void KRefServer::writeClientSettings(bool useLoginService, bool udp) const
{
    KLUMCloudSettings cloudStore;
    KCommonSettings commonStore;
    const QList<ClientSetting> settings = clientSettings(useLoginService, udp);
    for (const ClientSetting& setting : settings) {
        // The two stores have different classes, so both branches are cast to their common base
        // for the conditional expression to have one type.
        QSettings& store = setting.store == ClientSetting::Cloud
                               ? static_cast<QSettings&>(cloudStore)
                               : static_cast<QSettings&>(commonStore);
        store.setValue(setting.key, setting.value);
    }
    cloudStore.sync();
    commonStore.sync();
}

bool KRefServer::writeClientSettingsTo(const QString& configDir, bool useLoginService,
                                       bool udp) const
{
    QSettings cloudStore(configDir + QStringLiteral("/Marlowen/LUMCloudSettings.ini"),
                         QSettings::IniFormat);
    QSettings commonStore(configDir + QStringLiteral("/Marlowen/Common.ini"), QSettings::IniFormat);
    const QList<ClientSetting> settings = clientSettings(useLoginService, udp);
    for (const ClientSetting& setting : settings) {
        (setting.store == ClientSetting::Cloud ? cloudStore : commonStore)
            .setValue(setting.key, setting.value);
    }
    // Values may still be only in memory until sync() writes them, so the status is read after it;
    // before, a failed write could go unseen.
    cloudStore.sync();
    commonStore.sync();
    return cloudStore.status() == QSettings::NoError && commonStore.status() == QSettings::NoError;
}

// The first match wins: login, then CDN, then statistics paths, which get an empty JSON object.
// Anything else is announced by unknownRequest() and answered with 404, so a test can notice a
// request it did not expect.
HttpResponse KRefServer::_route(const HttpRequest& request)
{
    if (KLoginEndpoint::isLoginPath(request.path)) {
        return m_login->handle(request);
    }
    if (KCdnEndpoint::isCdnPath(request.path)) {
        return m_cdn->handle(request);
    }
    if (request.path.startsWith(kReportPathPrefix)) {
        return HttpResponse::json("{}");
    }
    emit unknownRequest(QString::fromLatin1(request.method), request.path);
    return HttpResponse::json(R"({"error":"not found"})", 404);
}

} // namespace cloud_notify::refserver
