// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/loginreply.h"

#include <QStringList>

namespace cloud_notify::refserver {

QString LoginReply::text() const
{
    switch (kind) {
    case Answer:
        return QStringLiteral("200");
    case Status:
        return QString::number(status);
    case TimeOut:
        return QStringLiteral("timeout");
    case Malformed:
        return QStringLiteral("malformed");
    case NoConnectors:
        return QStringLiteral("noconnectors");
    case ZeroTimeout:
        return QStringLiteral("zerotimeout");
    }
    return QString();
}

bool LoginReply::parse(const QString& text, LoginReply& reply)
{
    const QString item = text.trimmed().toLower();
    if (item == QLatin1String("timeout")) {
        reply = ofKind(TimeOut);
        return true;
    }
    if (item == QLatin1String("malformed")) {
        reply = ofKind(Malformed);
        return true;
    }
    if (item == QLatin1String("noconnectors")) {
        reply = ofKind(NoConnectors);
        return true;
    }
    if (item == QLatin1String("zerotimeout")) {
        reply = ofKind(ZeroTimeout);
        return true;
    }
    bool ok = false;
    const int code = item.toInt(&ok);
    // "200" passes here and httpStatus makes it an Answer, while "404" stays a Status; "99" and
    // "600" are refused.
    if (!ok || code < 100 || code > 599) {
        return false;
    }
    reply = httpStatus(code);
    return true;
}

bool LoginReply::parseList(const QString& text, QList<LoginReply>& replies, QString* error)
{
    QList<LoginReply> parsed;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        LoginReply reply;
        if (!parse(item, reply)) {
            if (error) {
                *error = item.trimmed();
            }
            return false;
        }
        parsed.append(reply);
    }
    // The caller's list is replaced only once each item has parsed, so a failure leaves it as it
    // was. Empty text gives an empty list and true.
    replies = parsed;
    return true;
}

} // namespace cloud_notify::refserver
