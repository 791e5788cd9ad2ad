// SPDX-License-Identifier: Apache-2.0
#include "statisticsrequest.h"

#include <QSet>
#include <QTest>
#include <QUrlQuery>

namespace cloud_notify::test {

QByteArray statisticsAlphabet()
{
    return QByteArrayLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_");
}

// Characters carry six bits each, lowest bits first. For "11", both values are 1, so bits becomes
// 1 + (1 << 6) = 65, giving the byte 'A' with nothing left over. A lone "1" leaves a non-zero
// remainder and is refused.
QByteArray decodeStatisticsData(const QByteArray& encoded, bool* ok)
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
        // At most six bits are pending before a character is added, so one character completes at
        // most one byte.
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

// An early return leaves valid false but keeps what was parsed so far. Empty data fails too,
// because splitting it gives one part without an equals sign.
StatisticsRequest parseStatisticsRequest(const refserver::HttpRequest& request)
{
    StatisticsRequest result;
    result.path = request.path;
    const QUrlQuery& query = request.query;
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
        // The split is at the first equals sign, so a value may contain more of them. A repeated
        // name keeps its last value.
        result.params.insert(part.left(equals), part.mid(equals + 1));
    }
    // A missing pnum reads as an empty string, which fails the conversion. With pnum=2, p0 and p1
    // must exist and p2 must not.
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

QList<QStringList> statisticsRecords(const FakeHttpServer& server)
{
    // Each malformed request fails the test only once, however often the
    // records are read while waiting for them.
    static QSet<QByteArray> reported;
    QList<QStringList> records;
    const QList<refserver::HttpRequest> requests = server.requests();
    for (const refserver::HttpRequest& request : requests) {
        if (!request.query.hasQueryItem(QStringLiteral("d"))) {
            continue;
        }
        const StatisticsRequest parsed = parseStatisticsRequest(request);
        if (!parsed.valid) {
            // The set outlives the call and is keyed by request target, so identical malformed
            // requests count as one. qFail records the failure without leaving this function,
            // hence the continue below.
            if (!reported.contains(request.target)) {
                reported.insert(request.target);
                const QByteArray message = "malformed statistics request: " + request.target;
                QTest::qFail(message.constData(), __FILE__, __LINE__);
            }
            continue;
        }
        records.append(parsed.fields);
    }
    return records;
}

} // namespace cloud_notify::test
