// SPDX-License-Identifier: Apache-2.0
#pragma once

// The CDN documents of the reference server: the login parameters of each
// channel kind and the list of public keys for the login cookie.
//
//   /params/login_params_tcp.json  {"login_retry_rate": <rate>}
//   /params/login_params_udp.json  {"login_retry_rate": <rate>}
//   /params/public_keys.json       {"keys": [{"pkey1": "<Base64 of the PEM text>"}, ...]}

#include "tools/refserver/httprequest.h"
#include "tools/refserver/httpresponse.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>

namespace cloud_notify::refserver {

class KCookieKeyPair;

class KCdnEndpoint : public QObject
{
    Q_OBJECT
public:
    static const QString kTcpParamsPath;
    static const QString kUdpParamsPath;
    static const QString kPublicKeysPath;

    explicit KCdnEndpoint(QObject* parent = nullptr);
    ~KCdnEndpoint() override;

    static bool isCdnPath(const QString& path);
    HttpResponse handle(const HttpRequest& request);

    // "login_retry_rate" of both parameter files (default 100: every client is
    // let through at once); a negative rate leaves the field out.
    void setLoginRetryRate(int rate) { m_retryRate = rate; }
    int loginRetryRate() const { return m_retryRate; }

    // The key list. By default it holds the public half of the cookie key.
    void setCookieKey(std::shared_ptr<const KCookieKeyPair> key) { m_cookieKey = std::move(key); }
    // Replaces the list with these PEM texts (an empty list gives "keys": []).
    void setPublicKeys(const QList<QByteArray>& pems);
    void resetPublicKeys() { m_customKeys = false; }

    // Every document is answered with this status instead (200: normal).
    void setStatus(int status) { m_status = status; }
    // From 0: every document is streamed without Content-Length, padded with
    // spaces to this many bytes (a document far over a client's limit whose
    // size it learns only by reading); below 0 (the default): answered whole.
    void setStreamedSize(qint64 size) { m_streamedSize = size; }
    qint64 streamedSize() const { return m_streamedSize; }

    QStringList requestedPaths() const { return m_paths; }
    void clearRequests() { m_paths.clear(); }

signals:
    void documentRequested(const QString& path, int status);

private:
    QByteArray _publicKeys() const;

    int m_retryRate = 100;
    int m_status = 200;
    qint64 m_streamedSize = -1;
    bool m_customKeys = false;
    QList<QByteArray> m_keys;
    std::shared_ptr<const KCookieKeyPair> m_cookieKey;
    QStringList m_paths;
};

} // namespace cloud_notify::refserver
