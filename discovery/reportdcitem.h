// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QUrl>

class QNetworkReply;

namespace cloud_notify {

// The performance record of one finished discovery exchange (the login request
// or one of the CDN downloads); a sampled share leaves the library as the
// data-collection event "cloud_perf_velarpc".
struct ReportDCItem
{
    enum ResultType
    {
        ResultOk = 1,       // HTTP 200
        ResultNoStatus = 2, // no HTTP status (network failure)
        ResultHttpError = 3,
    };

    QUrl url;
    QString requestKey; // "cloudPushLogin", "loginRetryRate" or "publicKey"
    int httpMethod = 0;
    int qtCode = 0;   // QNetworkReply::NetworkError
    int httpCode = 0; // 0 when the reply had no status
    int requestCount = 0;

    // From a finished reply: its URL, its "RequestKey" and "HttpMethod"
    // properties, its error and its HTTP status.
    static ReportDCItem fromReply(const QNetworkReply* reply, int requestCount);

    int resultType() const;
    // The event fields, "ip" being the first resolved address of the host
    // (empty when unknown) and `sampleRate` the per-mille rate that let the
    // record through. "requestcount" only when requestCount is above 0.
    QMap<QString, QString> eventFields(const QString& ip, int sampleRate) const;
};

} // namespace cloud_notify

Q_DECLARE_METATYPE(cloud_notify::ReportDCItem)
