// SPDX-License-Identifier: Apache-2.0
#include "discovery/reportdcitem.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTime>

namespace cloud_notify {

ReportDCItem ReportDCItem::fromReply(const QNetworkReply* reply, int requestCount)
{
    ReportDCItem item;
    // A null reply gives the default record: requestCount stays 0 whatever was passed, and
    // resultType() is ResultNoStatus.
    if (!reply) {
        return item;
    }
    item.url = reply->url();
    item.requestKey = reply->property("RequestKey").toString();
    item.httpMethod = reply->property("HttpMethod").toInt();
    item.qtCode = int(reply->error());
    item.httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    item.requestCount = requestCount;
    return item;
}

// The HTTP status alone decides: 204 is ResultHttpError, and a 200 whose transfer broke off later
// is still ResultOk, with the error visible only in qtCode.
int ReportDCItem::resultType() const
{
    if (httpCode == 200) {
        return ResultOk;
    }
    return httpCode == 0 ? ResultNoStatus : ResultHttpError;
}

QMap<QString, QString> ReportDCItem::eventFields(const QString& ip, int sampleRate) const
{
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("host"), url.host(QUrl::FullyDecoded));
    fields.insert(QStringLiteral("api"), requestKey);
    fields.insert(QStringLiteral("resulttype"), QString::number(resultType()));
    fields.insert(QStringLiteral("qtcode"), QString::number(qtCode));
    fields.insert(QStringLiteral("httpcode"), QString::number(httpCode));
    fields.insert(QStringLiteral("ip"), ip);
    fields.insert(QStringLiteral("duration"), QStringLiteral("0"));
    fields.insert(QStringLiteral("httpmethod"), QString::number(httpMethod));
    // The encoded path, encoded once more so that "/" becomes "%2F".
    fields.insert(QStringLiteral("uri"),
                  QString::fromLatin1(QUrl::toPercentEncoding(url.path(QUrl::FullyEncoded))));
    fields.insert(QStringLiteral("samplerate"), QString::number(sampleRate));
    // Local time at which the fields are built, not when the request was sent.
    fields.insert(QStringLiteral("requesttime"),
                  QTime::currentTime().toString(QStringLiteral("hh:mm:ss")));
    if (requestCount > 0) {
        fields.insert(QStringLiteral("requestcount"), QString::number(requestCount));
    }
    return fields;
}

} // namespace cloud_notify
