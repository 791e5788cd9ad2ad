// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kcdnendpoint.h"

#include "common/log.h"
#include "tools/refserver/kcookiekeypair.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cloud_notify::refserver {

namespace {
constexpr int kMaxRecords = 10000;
} // namespace

const QString KCdnEndpoint::kTcpParamsPath = QStringLiteral("/params/login_params_tcp.json");
const QString KCdnEndpoint::kUdpParamsPath = QStringLiteral("/params/login_params_udp.json");
const QString KCdnEndpoint::kPublicKeysPath = QStringLiteral("/params/public_keys.json");

KCdnEndpoint::KCdnEndpoint(QObject* parent) : QObject(parent) {}

KCdnEndpoint::~KCdnEndpoint() = default;

bool KCdnEndpoint::isCdnPath(const QString& path)
{
    return path == kTcpParamsPath || path == kUdpParamsPath || path == kPublicKeysPath;
}

void KCdnEndpoint::setPublicKeys(const QList<QByteArray>& pems)
{
    m_keys = pems;
    // The flag, not the list, marks an override, so an empty list set here still replaces the
    // cookie key.
    m_customKeys = true;
}

QByteArray KCdnEndpoint::_publicKeys() const
{
    QList<QByteArray> pems = m_keys;
    if (!m_customKeys) {
        pems.clear();
        if (m_cookieKey) {
            pems.append(m_cookieKey->publicKeyPem());
        }
    }
    QJsonArray keys;
    for (int i = 0; i < pems.size(); ++i) {
        QJsonObject key;
        // Numbering starts at 1 and each key gets its own object: two PEM texts give pkey1 and
        // pkey2 in two array entries.
        key.insert(QStringLiteral("pkey") + QString::number(i + 1),
                   QString::fromLatin1(pems.at(i).toBase64()));
        keys.append(key);
    }
    QJsonObject document;
    document.insert(QStringLiteral("keys"), keys);
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

HttpResponse KCdnEndpoint::handle(const HttpRequest& request)
{
    m_paths.append(request.path);
    // One path is added per call, so dropping one is enough to hold the list at 10000.
    if (m_paths.size() > kMaxRecords) {
        m_paths.removeFirst();
    }
    HttpResponse response;
    if (request.method != "GET") {
        response = HttpResponse::json(R"({"error":"method not allowed"})", 405);
    } else if (m_status != 200) {
        response = HttpResponse::json(R"({"error":"scripted status"})", m_status);
    } else if (request.path == kPublicKeysPath) {
        response = HttpResponse::json(_publicKeys());
    } else {
        QJsonObject params;
        if (m_retryRate >= 0) {
            params.insert(QStringLiteral("login_retry_rate"), m_retryRate);
        }
        response = HttpResponse::json(QJsonDocument(params).toJson(QJsonDocument::Compact));
    }
    // Error answers keep the default of -1 and go out whole with a Content-Length.
    if (response.status == 200) {
        response.streamedSize = m_streamedSize;
    }
    CN_INFO(QStringLiteral("cdn request") % QStringLiteral(", ") % CN_ITEM(request.path) %
            QStringLiteral(", ") % CN_ITEM(response.status));
    emit documentRequested(request.path, response.status);
    return response;
}

} // namespace cloud_notify::refserver
