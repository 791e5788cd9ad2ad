#pragma once

// Reads back the statistics records that the info collector sends as HTTP GET
// requests: the "d" query value decoded (6-bit groups of a little-endian bit
// stream) and split into its fields p0, p1, ...

#include "fakehttpserver.h"

#include "report/infocollector.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QUrlQuery>

namespace cloud_notify::test {

inline QByteArray decodeStatisticsData(const QByteArray& encoded)
{
    const QByteArray alphabet(InfoCollector::encodingAlphabet());
    QByteArray out;
    quint32 bits = 0;
    int count = 0;
    for (char c : encoded) {
        const int index = alphabet.indexOf(c);
        if (index < 0) {
            return QByteArray();
        }
        bits |= quint32(index) << count;
        count += 6;
        if (count >= 8) {
            out.append(char(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    }
    return out;
}

// The fields of one record request; empty for any other request.
inline QStringList statisticsRecord(const HttpRequest& request)
{
    const QUrlQuery query(request.url());
    const QByteArray encoded =
        query.queryItemValue(QStringLiteral("d"), QUrl::FullyDecoded).toLatin1();
    const QString data = QString::fromUtf8(decodeStatisticsData(encoded));
    QStringList fields;
    const QStringList parts = data.split(QLatin1Char('&'));
    for (const QString& part : parts) {
        const int equals = part.indexOf(QLatin1Char('='));
        const QString name = part.left(equals);
        if (name.size() > 1 && name.at(0) == QLatin1Char('p') && name != QLatin1String("pnum")) {
            bool ok = false;
            const int index = name.midRef(1).toInt(&ok);
            if (ok && index == fields.size()) {
                fields.append(part.mid(equals + 1));
            }
        }
    }
    return fields;
}

// All records received so far whose field `index` equals `value`.
inline QList<QStringList> recordsWith(const FakeHttpServer& server, int index, const QString& value)
{
    QList<QStringList> result;
    const QList<HttpRequest> requests = server.requests();
    for (const HttpRequest& request : requests) {
        const QStringList record = statisticsRecord(request);
        if (record.size() > index && record.at(index) == value) {
            result.append(record);
        }
    }
    return result;
}

} // namespace cloud_notify::test
