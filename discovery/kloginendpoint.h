// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

class KDomainMgr;
class QNetworkRequest;
class QUrl;

namespace cloud_notify {

// Where a channel asks the login service: the URL for the channel kind (TCP
// or UDP), the mode (plain or secure), the user type and the host's domains,
// and the client headers every request carries.
//
// Plain mode takes the channel kind's plain login domain, else the build's
// plain endpoint (or the merged domain's, where domain merging applies).
// Secure mode takes the domain the channel kind and the user type name, else
// the build's secure endpoint, always as https.
class KLoginEndpoint
{
public:
    // The login URL of a request.
    static QString url(KDomainMgr* domainMgr, bool isTcp, bool secure, const QString& userType);
    // The domain key of the channel kind's plain login service, also the base
    // a signed request is sent to.
    static QString plainDomainKey(bool isTcp);
    // Whether a login URL keeps its exchange from being read on the way:
    // https, or a loopback address as its host.
    static bool isTlsOrLoopback(const QUrl& url);
    // The client type, version and distribution channel headers.
    static void setClientHeaders(QNetworkRequest& request);
};

} // namespace cloud_notify
