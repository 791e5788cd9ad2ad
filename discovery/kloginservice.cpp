// SPDX-License-Identifier: Apache-2.0
#include "discovery/kloginservice.h"

#include "discovery/kcdnservice.h"
#include "discovery/kcookieencryptor.h"
#include "discovery/kloginanswer.h"
#include "discovery/kloginendpoint.h"
#include "discovery/kpublickeycontrolobj.h"
#include "discovery/kreplybodylimit.h"
#include "discovery/kretrycontroller.h"

#include "common/config.h"
#include "common/log.h"
#include "protocol/channelkind.h"
#include "report/infocollector.h"

#include "host/iauthprovider.h"
#include "host/kaccountsdkproxy.h"
#include "host/kdomainmgr.h"
#include "host/khostservices.h"
#include "host/nvolite.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

namespace cloud_notify {
namespace {

QByteArray headerValue(const QString& text)
{
    // toUtf8() of a null string gives a null array, whereas QByteArray("") is empty but not null;
    // the callers depend on that difference.
    return text.isEmpty() ? QByteArray("") : text.toUtf8();
}

} // namespace

KLoginService::KLoginService(QObject* parent, bool isTcp, bool channelSecurity)
    : QObject(parent), m_cdnService(new KCdnService(this)), m_releaseTimer(this),
      m_requestTimer(this), m_isTcp(isTcp), m_channelSecurity(channelSecurity),
      m_keyStore(new KPublicKeyControlObj(this))
{
    qRegisterMetaType<cloud_notify::ReportDCItem>();
    qRegisterMetaType<QList<cloud_notify::PublicKeyItem>>();
    m_requestTimer.setSingleShot(true);
    m_releaseTimer.setSingleShot(true);
    // The CDN service asks through this source for each download, so its requests use the same
    // manager and cancel a pending release just as the login's own do.
    m_cdnService->setNetworkAccessManagerSource([this] { return _networkManager(); });
    m_cdnService->setTcp(isTcp);

    connect(&m_releaseTimer, &QTimer::timeout, this, &KLoginService::_releaseNetworkManager);
    connect(&m_requestTimer, &QTimer::timeout, this, &KLoginService::onRequestTimeout);
    connect(m_cdnService, &KCdnService::cdnFinished, this, &KLoginService::onCdnFinished);
    connect(m_cdnService, &KCdnService::loadPubKeyFinished, this,
            &KLoginService::onLoadPubKeysFinished);
    connect(m_cdnService, &KCdnService::requestLookupUrlHost, this,
            &KLoginService::onLookupUrlHost);
    connect(m_cdnService, &KCdnService::requestReportData, this, &KLoginService::onReportDcData);
    connect(m_cdnService, &KCdnService::requestDemote, this, &KLoginService::onRequestDemote);
}

// Children are destroyed in the order of their creation: the CDN service, made in the constructor,
// goes with its replies before the network manager, which is made later.
KLoginService::~KLoginService() = default;

// --- owner values --------------------------------------------------------------

void KLoginService::setUserType(const QString& userType)
{
    m_userType = userType;
}

void KLoginService::setSid(const QString& sid)
{
    m_sid = sid;
}

void KLoginService::setSids(const QString& sids)
{
    m_sids = sids;
}

void KLoginService::setRelateOtherCompany(bool relateOtherCompany)
{
    m_relateOtherCompany = relateOtherCompany;
}

void KLoginService::setUserId(const QString& userId)
{
    m_userId = userId;
}

void KLoginService::setNoEncrypt(bool noEncrypt)
{
    // Takes effect with the next _request(), and only under channel security, where it leaves out
    // "use_encrypt".
    m_noEncrypt = noEncrypt;
}

// --- the answer ----------------------------------------------------------------

bool KLoginService::isValid() const
{
    return m_host.isValid();
}

bool KLoginService::getHost(ConnectionHost& out) const
{
    // Once the record has expired nothing is handed out, and `out` keeps its old values.
    if (!isValid()) {
        return false;
    }
    out.connectors = m_host.connectors;
    out.token = m_host.token;
    out.expireTime = m_host.expireTime;
    out.algorithmType = m_host.algorithmType;
    out.key = m_host.key;
    out.iv = m_host.iv;
    return true;
}

bool KLoginService::getEncryptInfo(int& algorithmType, QString& key, QString& iv) const
{
    // Judges the record as a whole; whether the latest answer brought cipher parameters is told by
    // isEncryptInfoValid().
    if (!isValid()) {
        return false;
    }
    algorithmType = m_host.algorithmType;
    key = m_host.key;
    iv = m_host.iv;
    return true;
}

bool KLoginService::isEncryptInfoValid() const
{
    return m_encryptInfoValid;
}

QString KLoginService::token() const
{
    // Returned without a test of validity. It is empty without channel security, because
    // _doForSuc() stores a token only then.
    return m_host.token;
}

// --- cycles --------------------------------------------------------------------

void KLoginService::request()
{
    CN_INFO(QStringLiteral("entrance, ") % CN_ITEM(m_failTimes));
    m_timeoutTimes = 0;
    // The request timer and the retry wait are both stopped first, or one of them could start a
    // second attempt beside this cycle.
    m_requestTimer.stop();
    if (m_retryController) {
        m_retryController->stopRetry();
    }
    // After a failure even a new call goes through the retry wait, so repeated calls do not bypass
    // the back-off. requestRightNow() takes the direct path by zeroing the counter first.
    if (m_failTimes > 0) {
        _reRequest();
    } else {
        _request();
    }
}

void KLoginService::requestRightNow()
{
    const qint64 spacing =
        qint64(getReconnectExpiredInterval(QStringLiteral("udpReconnectExpiredInterval"))) * 1000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // m_lastRequestTime also moves with each request sent by _request(), so the spacing counts
    // from the latest of either. A call that comes too early is dropped, not postponed: with a
    // spacing of 60 s, one made 40 s after the last request does nothing.
    if (now - m_lastRequestTime < spacing) {
        CN_DEBUG(QStringLiteral("Last request interval less than 1min, not need to request now"));
        return;
    }
    // Set here too, so that the call counts even if _request() returns before sending.
    m_lastRequestTime = now;
    if (m_requestTimer.isActive()) {
        m_requestTimer.stop();
    }
    if (m_retryController) {
        m_retryController->stopRetry();
    }
    m_failTimes = 0;
    request();
}

void KLoginService::refresh()
{
    // Joins the cycle behind the retry wait: cdnFinished() leads on to _request(). The failure
    // count and the timers of this class are left as they are.
    m_cdnService->check();
}

KRetryStrategy::KRetryController* KLoginService::_retryController()
{
    // Created on first need and connected once. Code that only stops or resets the controller
    // tests the pointer instead of calling this, so that it does not create one for nothing.
    if (!m_retryController) {
        m_retryController = new KRetryStrategy::KRetryController(this);
        connect(m_retryController, &KRetryStrategy::KRetryController::retryTimeout, this,
                &KLoginService::onReRequestTimeout);
    }
    return m_retryController;
}

void KLoginService::_reRequest()
{
    m_timeoutTimes = 0;
    // The raised count makes a later request() take the waiting path; it returns to 0 with a
    // usable answer or through requestRightNow().
    ++m_failTimes;
    _retryController()->startRetry();
    CN_INFO(CN_ITEM(m_failTimes));
}

void KLoginService::onReRequestTimeout()
{
    // The end of the wait does not send the login yet: the CDN check may hold it back further with
    // its own timer.
    m_cdnService->check();
}

void KLoginService::onCdnFinished()
{
    _request();
}

void KLoginService::onRequestTimeout()
{
    // The silent reply is not aborted here. It may still answer during the retry wait and is then
    // handled by onRequestFinished(); _abandonReply() gives it up just before the next request is
    // sent.
    _record(
        {QStringLiteral("timeout"), QString::number(m_timeoutTimes), QString::number(m_failTimes)});
    ++m_timeoutTimes;
    CN_INFO(QStringLiteral("request timeout, ") % CN_ITEM(m_timeoutTimes));
    _reRequest();
}

// --- the request -----------------------------------------------------------------

bool KLoginService::_isSecureMode() const
{
    // onRequestDemote() sets m_demoted and no method here clears it, so the service does not go
    // back to cookie mode after a demotion.
    return m_demoted || m_channelSecurity;
}

void KLoginService::_refuseInsecureUrl(const QUrl& url)
{
    // Neither the query nor any user information of the URL is logged.
    const QUrl refusedUrl =
        url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    CN_WARNING(QStringLiteral("secure mode refuses a login URL that is not https, ") %
               CN_ITEM(refusedUrl));
    // A failed attempt without an HTTP status, as after a network error: the
    // back-off grows with them.
    _retryController()->reportHttpCode(0);
    // The retry goes on beside the signal. Each attempt builds its URL anew, so a domain that has
    // become https by then is picked up.
    _reRequest();
    // Queued, as an answer would be: the owner may be in the middle of a call
    // that started this attempt.
    QMetaObject::invokeMethod(
        this, [this] { emit finished(false, kInsecureLoginUrl); }, Qt::QueuedConnection);
}

bool KLoginService::_signRequest(KDomainMgr* domainMgr, const QUrl& url, QNetworkRequest& request,
                                 QByteArray& body) const
{
    const QString base = domainMgr->getDomainUrl(KLoginEndpoint::plainDomainKey(m_isTcp));
    const QString urlText = url.toString(QUrl::FullyEncoded);
    QString path;
    const int slash = urlText.indexOf(QLatin1Char('/'), base.size());
    if (slash >= 0) {
        const int mark = urlText.indexOf(QLatin1Char('?'), slash);
        path = urlText.mid(slash, mark < 0 ? -1 : mark - slash);
    }
    const int mark = urlText.indexOf(QLatin1Char('?'));
    const QString queryText = mark < 0 ? QString() : urlText.mid(mark + 1);

    QString algorithm;
    QByteArray encryptionParameters;
    QByteArray apiParameters;
    QByteArray newBody;
    if (!nvolite::calcEncryptionInfo(base.toUtf8(), path.toUtf8(), queryText.toUtf8(), "GET",
                                     QByteArray(), algorithm, encryptionParameters, apiParameters,
                                     newBody)) {
        CN_INFO(QStringLiteral("request not signed"));
        return false;
    }
    request.setRawHeader("Encryption-Algorithm", algorithm.toUtf8());
    request.setRawHeader("Encryption-Parameters", encryptionParameters);
    request.setRawHeader("API-Parameters", apiParameters);
    request.setUrl(QUrl::fromEncoded(base.toUtf8()));
    if (!newBody.isEmpty()) {
        body = newBody;
    }
    return true;
}

QString KLoginService::_cookie(QString& keyName)
{
    if (m_sid.isEmpty() || m_sids.isEmpty() || !m_keyStore) {
        // An empty cookie does not stop the request. It goes out with empty headers, and a 403 in
        // reply is what starts the download of the keys.
        return QString();
    }
    const KPublicKeyControlObj::Key key = m_keyStore->currentKey();
    if (key.first.isEmpty() || key.second.isEmpty()) {
        return QString();
    }
    // Set before the cached cookie is returned, because the "auth-key" header has to name the key
    // on each request, not only on the one that encrypted.
    keyName = key.first;
    // The cookie is reused until a 403 clears it in onRequestFinished(); the next call then
    // encrypts with the key that is current by that time.
    if (!m_cookie.isEmpty()) {
        return m_cookie;
    }
    QString sidText;
    QString sidsText;
    if (!KCookieEncryptor::encryptForCookie(key.second, m_sid, sidText) ||
        !KCookieEncryptor::encryptForCookie(key.second, m_sids, sidsText)) {
        CN_WARNING(QStringLiteral("cookie encryption failed, ") % CN_ITEM(keyName));
        m_keyStore->dropCurrentKey();
        // The request still goes out with this text as its cookie. m_cookie stays empty, so the
        // next attempt encrypts again.
        return QStringLiteral("authError");
    }
    m_cookie =
        QStringLiteral("lum_sid_auth=") % sidText % QStringLiteral(";lum_sids_auth=") % sidsText;
    // Saved only after both ids were encrypted, so a key that cannot encrypt does not get this
    // far.
    m_keyStore->saveKey(key.first, key.second);
    return m_cookie;
}

void KLoginService::_abandonReply()
{
    // An earlier attempt that is still waiting (it timed out, or a cycle was
    // forced) is given up before the next one: otherwise silent servers would
    // pile up open requests, and with them the connections the network manager
    // allows per host, until no request can be sent any more. A reply that
    // has ended was handled, and let go, then.
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    if (reply && reply->isRunning()) {
        CN_INFO(QStringLiteral("abandon the earlier request"));
        // The abort ends the reply at once; that end is no answer.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        // The handler that would have scheduled the deletion has just been disconnected, so it is
        // done here.
        reply->deleteLater();
    }
}

// --- the network manager ------------------------------------------------------------

QNetworkAccessManager* KLoginService::_networkManager()
{
    m_releaseTimer.stop();
    if (!m_networkManager) {
        // Whatever the services set on their manager belongs here, so that
        // every new one gets it.
        m_networkManager = new QNetworkAccessManager(this);
        // A redirect is an answer, not followed (Qt 6 would follow it).
        m_networkManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        // Every reply of either service, also an abandoned one. Queued: the
        // reply's own handler runs first and may start the next request.
        connect(m_networkManager, &QNetworkAccessManager::finished, this, [this] {
            QMetaObject::invokeMethod(
                this, [this] { _releaseWhenIdle(); }, Qt::QueuedConnection);
        });
    }
    return m_networkManager;
}

bool KLoginService::_isNetworkIdle() const
{
    if (m_requestTimer.isActive() || (m_reply && m_reply->isRunning())) {
        return false;
    }
    // A waiting retry counts as work, since it leads to another request soon. Without a controller
    // no retry can be waiting.
    const QTimer* retryTimer = m_retryController ? m_retryController->retryTimer() : nullptr;
    if (retryTimer && retryTimer->isActive()) {
        return false;
    }
    return !m_cdnService->isBusy();
}

void KLoginService::_releaseWhenIdle()
{
    if (m_networkManager && _isNetworkIdle()) {
        // Starting a running timer begins its period anew, so the grace counts from the last reply
        // that ended.
        m_releaseTimer.start(m_releaseGrace);
    }
}

void KLoginService::_releaseNetworkManager()
{
    // Tested again because a retry wait may have begun during the grace period: that does not go
    // through _networkManager() and so leaves this timer running.
    if (!m_networkManager || !_isNetworkIdle()) {
        return;
    }
    CN_DEBUG(QStringLiteral("network manager released"));
    QNetworkAccessManager* const networkManager = m_networkManager;
    // Cleared before the deferred deletion, so that the next request makes a new manager instead
    // of receiving the one about to go.
    m_networkManager = nullptr;
    disconnect(networkManager, nullptr, this, nullptr);
    // Every reply it made has ended and was let go before.
    networkManager->deleteLater();
}

void KLoginService::_request()
{
    KHostServices* services = KHostServices::instance();
    KDomainMgr* domainMgr = services ? services->getDomainMgr() : nullptr;
    if (!domainMgr) {
        CN_WARNING(QStringLiteral("no domain manager"));
        return;
    }
    CN_INFO(QStringLiteral("start query udp host"));

    const bool secure = _isSecureMode();
    QUrl url(KLoginEndpoint::url(domainMgr, m_isTcp, secure, m_userType));
    if (secure && !KLoginEndpoint::isTlsOrLoopback(url)) {
        // The answer would carry the token and the cipher parameters, the
        // request the account's authorization, in clear text.
        _refuseInsecureUrl(url);
        return;
    }
    QUrlQuery query(url);
    query.addQueryItem(
        QStringLiteral("protocol"),
        protocol::linkTypeName(m_isTcp ? protocol::ChannelTcp : protocol::ChannelUdp));
    query.addQueryItem(QStringLiteral("usertype"), m_userType);
    acctgate::KAccountSdkProxy* accountSdk = services->getAccountSDK();
    if (accountSdk && accountSdk->isEnable(QStringLiteral("UnreadMsgNotify"))) {
        query.addQueryItem(QStringLiteral("relate_other_company"),
                           m_relateOtherCompany ? QStringLiteral("1") : QStringLiteral("0"));
    }
    if (m_channelSecurity) {
        m_encryptInfoValid = false;
        if (m_noEncrypt) {
            // KEPT: the spelling of this line; log readers match it.
            CN_DEBUG(QStringLiteral("swtich to noencrypt."));
        } else {
            query.addQueryItem(QStringLiteral("use_encrypt"), QStringLiteral("1"));
        }
    }
    url.setQuery(query);

    QNetworkRequest request;
    QByteArray body;
    m_responseEncrypted = false;
    if (domainMgr->isIntranet()) {
        m_responseEncrypted = _signRequest(domainMgr, url, request, body);
    }
    if (!m_responseEncrypted) {
        request.setUrl(url);
    }
    KLoginEndpoint::setClientHeaders(request);

    if (!secure) {
        QString keyName;
        const QString cookie = _cookie(keyName);
        // Both headers go out even when empty; a null value would drop them.
        request.setRawHeader("auth-key", headerValue(keyName));
        request.setRawHeader("Cookie", headerValue(cookie));
        CN_INFO(QStringLiteral("cookie mode, ") % CN_ITEM(keyName));
    } else if (accountSdk) {
        if (acctgate::IAuthProvider* provider = accountSdk->getAuthProvider()) {
            const QString method =
                m_responseEncrypted ? QStringLiteral("POST") : QStringLiteral("GET");
            provider->authorizeRequest(request, method, request.url());
        }
    }

    onLookupUrlHost(request.url().host());

    _send(request, body);
    const QUrl requestUrl = request.url().adjusted(QUrl::RemoveQuery);
    CN_INFO(CN_ITEM(requestUrl) % QStringLiteral(", ") % CN_ITEM(secure) % QStringLiteral(", ") %
            CN_ITEM(m_responseEncrypted));

    m_requestTimer.start(m_timeout);
    m_lastRequestTime = QDateTime::currentMSecsSinceEpoch();
    ++m_requestCount;
    _record(
        {QStringLiteral("send"), QString::number(m_timeoutTimes), QString::number(m_failTimes)});
}

// Sends the request, after any earlier one still waiting is given up: a POST
// of the signed body when the answer comes encrypted, else a GET.
void KLoginService::_send(const QNetworkRequest& request, const QByteArray& body)
{
    _abandonReply();
    QNetworkAccessManager* const networkManager = _networkManager();
    QNetworkReply* reply =
        m_responseEncrypted ? networkManager->post(request, body) : networkManager->get(request);
    if (reply) {
        reply->setProperty("HttpMethod", 2);
        reply->setProperty("RequestKey", QStringLiteral("cloudPushLogin"));
        KReplyBodyLimit::watch(reply, maxHttpBodyLength());
        connect(reply, &QNetworkReply::finished, this, [this, reply] { onRequestFinished(reply); });
    }
    m_reply = reply;
}

// --- the answer ----------------------------------------------------------------

void KLoginService::onRequestFinished(QNetworkReply* reply)
{
    if (!reply) {
        return;
    }
    // Deletion is deferred because this runs inside the reply's own signal; the reply stays
    // readable for the rest of the method.
    reply->deleteLater();
    m_requestTimer.stop();

    const int qtCode = int(reply->error());
    // Without an HTTP answer the attribute is invalid and toInt() gives 0, the same value as for a
    // body that is too long. A status of 0 matches none of the cases below and ends in
    // _reRequest().
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray body;
    if (status == 200 && !KReplyBodyLimit::readBody(reply, maxHttpBodyLength(), body)) {
        // Too long to be an answer: as unusable as a failed exchange.
        status = 0;
    } else if (KReplyBodyLimit::isExceeded(reply)) {
        status = 0;
    }
    CN_INFO(CN_ITEM(qtCode) % QStringLiteral(", ") % CN_ITEM(status));

    ReportDCItem item = ReportDCItem::fromReply(reply, m_requestCount);
    // Replaces the code taken from the reply, so that an overlong 200 is reported as 0.
    item.httpCode = status;
    onReportDcData(item);
    // Reported before any branch can start a retry, so that the controller knows this outcome when
    // the wait begins.
    _retryController()->reportHttpCode(status);

    if (status == 200) {
        _doForSuc(body);
        return;
    }
    if (status == 403) {
        // Secure mode sends no cookie, so there is no key to change and the refusal is treated as
        // an ordinary failure.
        if (_isSecureMode()) {
            _reRequest();
            return;
        }
        // Cleared before the next request, or _cookie() would return the refused cookie again.
        // This path goes on at once, without a retry wait and without raising m_failTimes.
        m_cookie.clear();
        if (m_keyStore && m_keyStore->hasKeys()) {
            _nextKey();
        } else {
            m_cdnService->getPubKeys();
        }
        return;
    }
    _record({QStringLiteral("recvErr"), QString::number(qtCode), QString::number(status)});
    // These two end the cycle: the owner receives the status and no retry is armed.
    if (status == 400 || status == 401) {
        emit finished(false, status);
        return;
    }
    _reRequest();
}

void KLoginService::_doForSuc(const QByteArray& body)
{
    m_host.connectors.clear();
    m_host.token.clear();
    m_host.expireTime = 0;

    const QByteArray data = m_responseEncrypted ? nvolite::decryptData(body) : body;
    KLoginAnswer answer;
    if (!answer.read(data)) {
        CN_INFO(QStringLiteral("answer is not a JSON object"));
        _reRequest();
        // Last: a receiver may end the service.
        emit answerUnusable(AnswerNotJson);
        return;
    }
    for (const QString& addr : answer.skippedAddrs()) {
        CN_INFO(QStringLiteral("connector skipped, ") % CN_ITEM(addr));
    }
    m_host.connectors = answer.connectors();

    QString reason;
    if (m_host.connectors.isEmpty()) {
        reason = QStringLiteral("addrEmpty");
    } else if (answer.timeout() <= 0) {
        reason = QStringLiteral("timeoutErr");
    } else {
        m_host.expireTime = quint32(QDateTime::currentSecsSinceEpoch() + answer.timeout());
        if (m_channelSecurity) {
            m_host.token = answer.token();
            if (!answer.hasEncryptInfo()) {
                CN_DEBUG(QStringLiteral("empty EncryptInfo."));
            } else {
                m_host.algorithmType = answer.algorithmType();
                m_host.key = answer.key();
                m_host.iv = answer.iv();
                m_encryptInfoValid = true;
            }
        }
    }

    if (!reason.isEmpty()) {
        CN_INFO(CN_ITEM(reason));
        _record({QStringLiteral("recvErr"), QString::number(int(QNetworkReply::NoError)),
                 QStringLiteral("200"), reason});
        const int fault = m_host.connectors.isEmpty() ? AnswerNoConnector : AnswerNoTimeout;
        _reRequest();
        emit answerUnusable(fault);
        return;
    }

    const int connectorCount = m_host.connectors.size();
    CN_INFO(QStringLiteral("login service answered, ") % CN_ITEM(connectorCount) %
            QStringLiteral(", ") % CN_ITEM(m_host.expireTime) % QStringLiteral(", ") %
            CN_ITEM(m_encryptInfoValid));
    _record({QStringLiteral("recvOk")});
    m_timeoutTimes = 0;
    m_failTimes = 0;
    m_requestTimer.stop();
    if (m_retryController) {
        m_retryController->reset();
    }
    emit finished(true, 0);
}

// --- keys ----------------------------------------------------------------------

void KLoginService::_nextKey()
{
    if (!m_keyStore) {
        // Without a key store _cookie() returns an empty text, so this request goes out with empty
        // cookie headers.
        _request();
        return;
    }
    const KPublicKeyControlObj::Key key = m_keyStore->nextKey();
    if (!key.first.isEmpty() && !key.second.isEmpty()) {
        _request();
    } else {
        // An incomplete pair means there is no next key to try, so the list is downloaded again.
        // The limit in KCdnService ends this circle with requestDemote().
        m_cdnService->getPubKeys();
    }
}

void KLoginService::onLoadPubKeysFinished(const QList<PublicKeyItem>& keys)
{
    CN_INFO(CN_ITEM(keys.size()));
    if (keys.isEmpty()) {
        // An empty list stands for a failed or unreadable download and is asked for again at once.
        // With a limit of three, the call after the third attempt emits requestDemote() instead.
        m_cdnService->getPubKeys();
        return;
    }
    if (m_keyStore) {
        m_keyStore->setKeys(keys);
    }
    _nextKey();
}

void KLoginService::onRequestDemote()
{
    CN_INFO(QStringLiteral("demoted to secure mode"));
    // Set before the request, so that this attempt already uses the secure URL and the account's
    // authorization.
    m_demoted = true;
    _request();
}

// --- host look-ups and the performance record -------------------------------------

void KLoginService::onLookupUrlHost(const QString& host)
{
    if (host.isEmpty() || m_hostIps.contains(host)) {
        return;
    }
    // An address is its own first address. Looking it up would ask for its
    // name instead (a reverse lookup, slow without a name server) and file the
    // answer under that name.
    if (!QHostAddress(host).isNull()) {
        m_hostIps.insert(host, host);
        return;
    }
    QHostInfo::lookupHost(host, this, &KLoginService::onLookupHost);
}

void KLoginService::onLookupHost(QHostInfo info)
{
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        return;
    }
    // The first address stands for the host in the performance record; the name must equal the
    // URL's host for onReportDcData() to find it.
    m_hostIps.insert(info.hostName(), info.addresses().first().toString());
}

void KLoginService::onReportDcData(const ReportDCItem& item)
{
    int rate = 0;
    if (!shouldReportRpcInfo(item.resultType() == ReportDCItem::ResultOk, &rate)) {
        return;
    }
    // While the look-up is unanswered or after it failed, this is an empty text, and the event is
    // sent all the same.
    const QString ip = m_hostIps.value(item.url.host());
    emit reportDcData(QStringLiteral("cloud_perf_velarpc"), item.eventFields(ip, rate));
}

// --- statistics ----------------------------------------------------------------

void KLoginService::_record(const QStringList& items) const
{
    // Statistics are kept for the UDP variant only.
    if (m_isTcp) {
        return;
    }
    // The builder refers to `items` by reference and is valid only during this call. A successful
    // answer yields "loginService", the name of the UDP link type and "recvOk".
    InfoCollector::instance()->sendRecordWith(m_userId, m_userType, [&items] {
        return QStringList{QStringLiteral("loginService"),
                           protocol::linkTypeName(protocol::ChannelUdp)} +
               items;
    });
}

} // namespace cloud_notify
