// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcdnservice.h"

#include "discovery/kcdnrecheckpolicy.h"
#include "discovery/kreplybodylimit.h"

#include "common/config.h"
#include "common/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

namespace cloud_notify {
namespace {

// Fetches two JSON documents over HTTP and turns them into signals: one gates a login retry, the
// other yields public keys. check() and getPubKeys() each start a download and file its reply
// under a name; slotReplyFinished() serves both and branches on that name. A login document leads
// either to cdnFinished() or to the single-shot timer, whose timeout calls check() again. A failed
// or unreadable login document releases the login, while a failed key download reports an empty
// list.
const QString kLoginRetryRate = QStringLiteral("loginRetryRate");
const QString kPublicKey = QStringLiteral("publicKey");

int drawBaseInterval()
{
    std::random_device device;
    return KCdnRecheckPolicy::baseInterval(device());
}

} // namespace

KCdnService::KCdnService(QObject* parent)
    : QObject(parent), m_baseInterval(drawBaseInterval()), m_timer(this)
{
    // Registered so that these signal argument types can also pass through queued connections.
    qRegisterMetaType<cloud_notify::PublicKeyItem>();
    qRegisterMetaType<QList<cloud_notify::PublicKeyItem>>();
    qRegisterMetaType<cloud_notify::ReportDCItem>();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &KCdnService::onTimeout);
}

KCdnService::~KCdnService() = default;

void KCdnService::setNetworkAccessManager(QNetworkAccessManager* networkManager)
{
    m_networkManager = networkManager;
}

void KCdnService::setNetworkAccessManagerSource(std::function<QNetworkAccessManager*()> source)
{
    m_networkManagerSource = std::move(source);
}

QNetworkAccessManager* KCdnService::_networkManager() const
{
    return m_networkManagerSource ? m_networkManagerSource() : m_networkManager.data();
}

void KCdnService::setTcp(bool isTcp)
{
    m_isTcp = isTcp;
}

void KCdnService::check()
{
    CN_INFO(QStringLiteral("entrance"));
    QNetworkAccessManager* const networkManager = _networkManager();
    if (!networkManager) {
        return;
    }
    // The address is built once and kept, so setTcp() has an effect only before the first check
    // that gets this far.
    if (m_loginParamsUrl.isEmpty()) {
        const QString file = m_isTcp ? QStringLiteral("/params/login_params_tcp.json")
                                     : QStringLiteral("/params/login_params_udp.json");
        m_loginParamsUrl = cdnServiceUrl(defaultCdnUrl() + file);
    }
    const QUrl url(m_loginParamsUrl);
    QNetworkReply* reply = networkManager->get(QNetworkRequest(url));
    // No download means no rate to wait for, so the login is let through instead of being held
    // back.
    if (!reply) {
        _releaseLogin();
        return;
    }
    emit requestLookupUrlHost(url.host());
    _registerReply(reply, kLoginRetryRate);
    ++m_checkCount;
}

void KCdnService::getPubKeys()
{
    CN_INFO(QStringLiteral("entrance"));
    QNetworkAccessManager* const networkManager = _networkManager();
    if (!networkManager) {
        return;
    }
    // Finished downloads count whether or not they gave keys, so after three of them the fourth
    // call emits requestDemote() and sends nothing.
    if (m_pubKeyAttempts >= m_maxPubKeyAttempts) {
        CN_INFO(CN_ITEM(m_pubKeyAttempts));
        emit requestDemote();
        return;
    }
    if (m_pubKeyUrl.isEmpty()) {
        m_pubKeyUrl = authPubKeyUrl(defaultCdnUrl() + QStringLiteral("/params/public_keys.json"));
    }
    const QUrl url(m_pubKeyUrl);
    QNetworkReply* reply = networkManager->get(QNetworkRequest(url));
    if (!reply) {
        ++m_pubKeyAttempts;
        emit loadPubKeyFinished(QList<PublicKeyItem>());
        return;
    }
    emit requestLookupUrlHost(url.host());
    _registerReply(reply, kPublicKey);
}

void KCdnService::_registerReply(QNetworkReply* reply, const QString& function)
{
    reply->setParent(this);
    reply->setProperty("token", QStringLiteral("cdn"));
    reply->setProperty("function", function);
    reply->setProperty("HttpMethod", 2);
    reply->setProperty("RequestKey", function);
    KReplyBodyLimit::watch(reply, maxHttpBodyLength());
    connect(reply, &QNetworkReply::finished, this, &KCdnService::slotReplyFinished);
    // A second request of the same kind replaces the first one's entry, but the first reply stays
    // connected and is still handled when it finishes.
    m_replies.insert(function, reply);
}

void KCdnService::_releaseLogin()
{
    // The next round of re-checks then starts from the shortest wait again.
    m_recheckCount = 0;
    emit cdnFinished();
}

void KCdnService::slotReplyFinished()
{
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    const QString function = reply->property("function").toString();
    const int requestCount =
        reply->property("RequestKey").toString() == kLoginRetryRate ? m_checkCount : 0;
    const ReportDCItem item = ReportDCItem::fromReply(reply, requestCount);
    QByteArray body;
    // The body is read only after a reply without error; otherwise it stays empty and received is
    // false.
    const bool received = reply->error() == QNetworkReply::NoError &&
                          KReplyBodyLimit::readBody(reply, maxHttpBodyLength(), body);
    const int qtCode = int(reply->error());
    CN_INFO(CN_ITEM(function) % QStringLiteral(", ") % CN_ITEM(qtCode) % QStringLiteral(", ") %
            CN_ITEM(received));

    // Done with the reply before anything reacts to its outcome.
    disconnect(reply, nullptr, this, nullptr);
    reply->close();
    // Deletion is deferred because this slot runs inside a signal of the reply itself.
    reply->deleteLater();
    // The entry may already belong to a newer request of the same kind, which must stay listed for
    // isBusy().
    if (m_replies.value(function) == reply) {
        m_replies.remove(function);
    }

    emit requestReportData(item);
    if (function == kLoginRetryRate) {
        if (!received) {
            _releaseLogin();
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(body);
        const QJsonObject object = document.object();
        if (!document.isObject() || object.isEmpty()) {
            _releaseLogin();
            return;
        }
        // A missing or non-numeric rate becomes 0 and still goes to the draw, unlike a broken
        // document, which releases the login above.
        const int rate = object.value(QStringLiteral("login_retry_rate")).toInt(0);
        CN_INFO(CN_ITEM(rate));
        if (hitChance(rate, 100)) {
            _releaseLogin();
        } else {
            reCheckLogin();
        }
    } else if (function == kPublicKey) {
        QList<PublicKeyItem> keys;
        if (received) {
            keys = _parseKeys(body);
        }
        // Counted before the signal, so a receiver that calls getPubKeys() again at once meets the
        // updated limit.
        ++m_pubKeyAttempts;
        CN_INFO(CN_ITEM(keys.size()) % QStringLiteral(", ") % CN_ITEM(m_pubKeyAttempts));
        emit loadPubKeyFinished(keys);
    }
}

QList<PublicKeyItem> KCdnService::_parseKeys(const QByteArray& body)
{
    QList<PublicKeyItem> keys;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.object();
    if (!document.isObject() || object.isEmpty()) {
        return keys;
    }
    const QJsonArray array = object.value(QStringLiteral("keys")).toArray();
    for (int i = 0; i < array.size(); ++i) {
        PublicKeyItem item;
        item.index = i;
        // Field names count from 1 while the index counts from 0: the first element holds "pkey1",
        // the second "pkey2".
        const QString field = QStringLiteral("pkey") + QString::number(i + 1);
        const QString base64 = array.at(i).toObject().value(field).toString();
        item.pem = QString::fromUtf8(QByteArray::fromBase64(base64.toLatin1()));
        // An element without its field is kept with an empty pem, so positions in the list still
        // match the array.
        keys.append(item);
    }
    return keys;
}

void KCdnService::reCheckLogin()
{
    // Kept below the largest timer interval, so that the wait always fits.
    static const qint64 maxInterval = std::min<qint64>(
        qint64(getDefaultReconnectMaxInterval(QStringLiteral("cdnReconnectMaxInterval"))) * 1000,
        std::numeric_limits<int>::max());
    CN_INFO(CN_ITEM(maxInterval));
    // Taken beforehand for the log, because recheckWait() sets the count back to 0 at the ceiling.
    const int n = m_recheckCount + 1;
    const qint64 wait = KCdnRecheckPolicy::recheckWait(m_recheckCount, m_baseInterval, maxInterval);
    CN_INFO(CN_ITEM(n) % QStringLiteral(", ") % CN_ITEM(wait));
    // The cast cannot overflow: the wait is either below maxInterval, which fits an int, or the
    // base wait of at most 9000 ms.
    m_timer.start(int(wait));
}

void KCdnService::onTimeout()
{
    // Downloads the document again, so a rate changed in the meantime applies to the next draw.
    check();
}

} // namespace cloud_notify
