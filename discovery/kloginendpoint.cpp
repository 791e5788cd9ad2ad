// SPDX-License-Identifier: Apache-2.0
#include "discovery/kloginendpoint.h"

#include "common/config.h"
#include "common/identity.h"
#include "report/kcloudpushfpchelper.h"

#include "host/featsw.h"
#include "host/kdomainmgr.h"

#include <QHostAddress>
#include <QNetworkRequest>
#include <QUrl>

namespace cloud_notify {
namespace {

const QString kLoginPath = QStringLiteral("/api/v1/connectors");
const QString kMergedPrefix = QStringLiteral("/office/v5/message/link_connect");

bool domainMergeApplies()
{
    if (!featsw::support("CloudPushSupportDomainMerge") && !featsw::support("I18nVersion")) {
        return false;
    }
    return KCloudPushFpcHelper::instance()->supportDomainMerge();
}

} // namespace

QString KLoginEndpoint::url(KDomainMgr* domainMgr, bool isTcp, bool secure, const QString& userType)
{
    const bool merge = domainMergeApplies();
    const QString loginPath = merge ? kMergedPrefix + kLoginPath : kLoginPath;
    // The merged domain is the document-cloud service's host; it has no
    // endpoint of its own among the build settings and shares the secure one.
    const QString mergedEndpoint = defaultLoginServiceUrlSecure() + kMergedPrefix + kLoginPath;

    if (!secure) {
        const QString domainUrl = domainMgr->getDomainUrl(plainDomainKey(isTcp));
        if (!domainUrl.isEmpty()) {
            return domainUrl + loginPath;
        }
        return merge ? mergedEndpoint : defaultLoginServiceUrl() + kLoginPath;
    }

    QString candidate;
    QString key;
    if (!isTcp) {
        candidate = defaultLoginServiceUrlSecure() + kLoginPath;
        key = QStringLiteral("login-psvr");
    } else if (domainMgr->isIntranet()) {
        key = QStringLiteral("nvopush-login-tcp");
    } else {
        candidate = defaultLoginServiceUrlSecure() + kLoginPath;
        key = isPrivilegedForUdp(userType) ? QStringLiteral("logintcpnv")
                                           : QStringLiteral("logintcp");
        if (merge) {
            candidate = mergedEndpoint;
        }
    }
    const QString domainUrl = domainMgr->getDomainUrl(key);
    const QString result = domainUrl.isEmpty() ? candidate : domainUrl + loginPath;
    return loginServiceUrlHttps(result);
}

QString KLoginEndpoint::plainDomainKey(bool isTcp)
{
    return isTcp ? QStringLiteral("nvopush-login-tcp") : QStringLiteral("nvopush-login");
}

bool KLoginEndpoint::isTlsOrLoopback(const QUrl& url)
{
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    return QHostAddress(url.host()).isLoopback();
}

void KLoginEndpoint::setClientHeaders(QNetworkRequest& request)
{
    request.setRawHeader("client-type", "lum-pc");
    request.setRawHeader("client-ver", productVersion().toUtf8());
    const QString channel = distributionChannel();
    request.setRawHeader("client-chan",
                         channel.isEmpty() ? QByteArray("unknown") : channel.toUtf8());
}

} // namespace cloud_notify
