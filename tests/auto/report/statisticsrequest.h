#pragma once

// Reading a statistics request the way the statistics server does: the query
// "v=D1S1E2&d=<data>", the data decoded from its 6-bit little-endian
// encoding, and the data text split into its parameters and fields. Written
// independently of the library's encoder.

#include "fakehttpserver.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

namespace cloud_notify::test {

// The alphabet the statistics server expects.
inline QByteArray statisticsAlphabet()
{
    return QByteArrayLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_");
}

// Decodes the data parameter; `ok` is false for a character outside the
// alphabet or non-zero padding bits.
inline QByteArray decodeStatisticsData(const QByteArray& encoded, bool* ok)
{
    const QByteArray alphabet = statisticsAlphabet();
    QByteArray out;
    quint32 bits = 0;
    int count = 0;
    *ok = true;
    for (const char c : encoded) {
        const int value = alphabet.indexOf(c);
        if (value < 0) {
            *ok = false;
            return QByteArray();
        }
        bits |= quint32(value) << count;
        count += 6;
        if (count >= 8) {
            out.append(char(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    }
    if (bits != 0) {
        *ok = false;
    }
    return out;
}

struct StatisticsRequest
{
    bool valid = false;
    QString path;
    QString version;               // "v"
    QString text;                  // the decoded data text
    QMap<QString, QString> params; // every "name=value" of the data text
    QStringList fields;            // p0, p1, ... in order
};

inline StatisticsRequest parseStatisticsRequest(const HttpRequest& request)
{
    StatisticsRequest result;
    const QUrl url = request.url();
    result.path = url.path();
    const QUrlQuery query(url);
    result.version = query.queryItemValue(QStringLiteral("v"));
    bool ok = false;
    const QByteArray data =
        decodeStatisticsData(query.queryItemValue(QStringLiteral("d")).toLatin1(), &ok);
    if (!ok) {
        return result;
    }
    result.text = QString::fromUtf8(data);
    const QStringList parts = result.text.split(QLatin1Char('&'));
    for (const QString& part : parts) {
        const int equals = part.indexOf(QLatin1Char('='));
        if (equals < 0) {
            return result;
        }
        result.params.insert(part.left(equals), part.mid(equals + 1));
    }
    const int pnum = result.params.value(QStringLiteral("pnum")).toInt(&ok);
    if (!ok) {
        return result;
    }
    for (int i = 0; i < pnum; ++i) {
        const QString name = QStringLiteral("p") + QString::number(i);
        if (!result.params.contains(name)) {
            return result;
        }
        result.fields.append(result.params.value(name));
    }
    // No field beyond pnum.
    if (result.params.contains(QStringLiteral("p") + QString::number(pnum))) {
        return result;
    }
    result.valid = true;
    return result;
}

} // namespace cloud_notify::test
