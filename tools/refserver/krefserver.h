// SPDX-License-Identifier: Apache-2.0
#pragma once

// The reference server: the server side of the push service on loopback, for
// tests, demos and manual runs of a client.
//
//   - the login service (plain HTTP, and HTTPS with a certificate made at run
//     time) and the CDN documents, on the same two ports;
//   - the TCP push server, in the frame variant of its configuration;
//   - the UDP push server, in the same variant, whose address the login
//     service hands out for UDP login requests.
//
// Each part is reachable for its settings, faults and records: login(), cdn(),
// push(), udp(). Tokens issued by the login service are known to both push
// servers, together with whether their answer carried the cipher parameters;
// both share the cipher and the channel name.

#include "tools/refserver/clientsetting.h"
#include "tools/refserver/refserverconfig.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>

#include <memory>

namespace cloud_notify::refserver {

class KCdnEndpoint;
class KCookieKeyPair;
class KHttpServer;
class KLoginEndpoint;
class KPcapWriter;
class KPushServer;
class KTlsIdentity;
class KUdpPushServer;
struct HttpRequest;
struct HttpResponse;

class KRefServer : public QObject
{
    Q_OBJECT
public:
    // The user type of the login information that, with the settings of
    // clientSettings(..., true), makes a client choose the UDP channel.
    static const QString kUdpUserType; // "10"

    explicit KRefServer(QObject* parent = nullptr);
    ~KRefServer() override;

    // Binds every part to 127.0.0.1. False (with the reason) when a port or
    // the TLS identity could not be had; the server is then stopped.
    bool start(const RefServerConfig& config = RefServerConfig(), QString* error = nullptr);
    void stop();
    bool isRunning() const;

    RefServerConfig config() const { return m_config; }
    // Whether the push server speaks the secure frame variant (as configured
    // for the last start()).
    bool secure() const { return protocol::isSecure(m_config.frameFormat); }

    quint16 pushPort() const;
    quint16 udpPort() const;
    quint16 httpPort() const;
    quint16 httpsPort() const; // 0 without HTTPS
    QUrl httpBaseUrl() const;  // http://127.0.0.1:<port>
    QUrl httpsBaseUrl() const; // https://127.0.0.1:<port>, empty without HTTPS
    QUrl loginUrl(bool https) const;
    QUrl cdnUrl(const QString& path) const; // over plain HTTP

    // The certificate of the HTTPS port (null without HTTPS).
    QSslCertificate certificate() const;
    // Adds that certificate to this process's default TLS configuration, as a
    // host that trusts the server does. Without it, TLS requests of the
    // process to the HTTPS port fail verification.
    void trustCertificateInProcess() const;

    // What a client library in a fresh settings directory needs to reach this
    // server: the channel-security switch, the login service addresses (plain
    // through the domain manager key, secure through the domain manager keys
    // and the HTTPS override), the CDN documents and the static server list.
    // With useLoginService false the client takes the push server from the
    // static list instead of asking the login service. With udp the client
    // chooses the UDP channel ("udpBiz" on, the UDP CDN document) when its
    // login information carries kUdpUserType.
    QList<ClientSetting> clientSettings(bool useLoginService = true, bool udp = false) const;
    // Writes clientSettings() into this process's settings stores.
    void writeClientSettings(bool useLoginService = true, bool udp = false) const;
    // Writes them as INI files below configDir (Marlowen/LUMCloudSettings.ini
    // and Marlowen/Common.ini), for a client process run with
    // XDG_CONFIG_HOME=configDir. False when a file could not be written.
    bool writeClientSettingsTo(const QString& configDir, bool useLoginService = true,
                               bool udp = false) const;

    KLoginEndpoint* login() const { return m_login; }
    KCdnEndpoint* cdn() const { return m_cdn; }
    KPushServer* push() const { return m_push; }
    KUdpPushServer* udp() const { return m_udp; }
    KHttpServer* httpServer() const { return m_http; }
    KHttpServer* httpsServer() const { return m_https; }
    std::shared_ptr<const KCookieKeyPair> cookieKey() const { return m_cookieKey; }

signals:
    // Any HTTP request that matched none of the documents.
    void unknownRequest(const QString& method, const QString& path);

private:
    HttpResponse _route(const HttpRequest& request);
    bool _writeCipherKeys(const QString& path, QString* error) const;

    RefServerConfig m_config;
    KLoginEndpoint* m_login;
    KCdnEndpoint* m_cdn;
    KPushServer* m_push;
    KUdpPushServer* m_udp;
    KHttpServer* m_http;
    KHttpServer* m_https;
    std::shared_ptr<const KCookieKeyPair> m_cookieKey;
    std::shared_ptr<const KTlsIdentity> m_tlsIdentity;
    std::shared_ptr<KPcapWriter> m_pcap;
    bool m_running = false;
};

} // namespace cloud_notify::refserver
