// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KLoginService (which names this class its friend):
// the request timer, to check the armed time-out, the network manager and its
// release timer, and the slots the timers and the CDN service call, to fire
// them without waiting for the timer or for a CDN answer.

#include "discovery/kloginservice.h"
#include "discovery/reportdcitem.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QTimer>

namespace cloud_notify {

class KLoginServiceTestAccess
{
public:
    // Single-shot, armed while a login request waits for its answer.
    static QTimer* requestTimer(KLoginService& service) { return &service.m_requestTimer; }
    // The network manager of both services; null while none is needed.
    static QNetworkAccessManager* networkManager(KLoginService& service)
    {
        return service.m_networkManager;
    }
    // Single-shot, armed for the grace before an idle network manager goes.
    static QTimer* releaseTimer(KLoginService& service) { return &service.m_releaseTimer; }
    // What the release timer does when it fires.
    static void onReleaseTimeout(KLoginService& service) { service._releaseNetworkManager(); }

    // What the request timer does when it fires.
    static void onRequestTimeout(KLoginService& service) { service.onRequestTimeout(); }
    // What the CDN service's cdnFinished() does: the login request goes.
    static void onCdnFinished(KLoginService& service) { service.onCdnFinished(); }
    // What the CDN service's requestLookupUrlHost() does: the host's first
    // address is looked up for the performance records.
    static void onLookupUrlHost(KLoginService& service, const QString& host)
    {
        service.onLookupUrlHost(host);
    }
    // What the CDN service's requestReportData() does (and a finished login
    // request): a sampled record leaves as reportDcData().
    static void onReportDcData(KLoginService& service, const ReportDCItem& item)
    {
        service.onReportDcData(item);
    }
};

} // namespace cloud_notify
