#pragma once

// What tests reach inside a KLoginService (which names this class its friend):
// the request timer, to check the armed time-out, and the slots the timer and
// the CDN service call, to fire them without waiting for the timer or for a
// CDN answer.

#include "discovery/kloginservice.h"
#include "discovery/reportdcitem.h"

#include <QString>
#include <QTimer>

namespace cloud_notify {

class KLoginServiceTestAccess
{
public:
    // Single-shot, armed while a login request waits for its answer.
    static QTimer* requestTimer(KLoginService& service) { return &service.m_requestTimer; }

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
