// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kjsonevents.h"

#include "tools/cli/kclihost.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cloud_notify::cli {

bool KJsonEvents::isPrintableText(const QByteArray& bytes)
{
    // A bad or cut sequence decodes to U+FFFD and does not encode back.
    const QString text = QString::fromUtf8(bytes.constData(), bytes.size());
    if (text.toUtf8() != bytes) {
        return false;
    }
    for (const QChar c : text) {
        if (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
            c != QLatin1Char('\r')) {
            return false;
        }
    }
    return true;
}

namespace {

// One JSON value as compact text.
QByteArray valueText(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QString KJsonEvents::timestamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QByteArray KJsonEvents::_line(const QString& event, const QList<QPair<QString, QJsonValue>>& fields)
{
    // Written by hand so that the fields keep this order ("event" first);
    // a QJsonObject would sort them.
    QByteArray line = "{\"event\":" + valueText(event) + ",\"ts\":" + valueText(timestamp());
    for (const auto& field : fields) {
        line += ',' + valueText(field.first) + ':' + valueText(field.second);
    }
    return line + '}';
}

QJsonValue KJsonEvents::_id(quint64 id)
{
    if (id < (Q_UINT64_C(1) << 53)) {
        return QJsonValue(qint64(id));
    }
    return QJsonValue(QString::number(id));
}

void KJsonEvents::_appendItem(QList<QPair<QString, QJsonValue>>& fields,
                              const protocol::MessageItem& item)
{
    QJsonObject header;
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        header.insert(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
    }
    fields.append(qMakePair(QStringLiteral("header"), QJsonValue(header)));
    if (isPrintableText(item.data)) {
        fields.append(qMakePair(QStringLiteral("data"), QJsonValue(QString::fromUtf8(item.data))));
    } else {
        fields.append(qMakePair(QStringLiteral("data_base64"),
                                QJsonValue(QString::fromLatin1(item.data.toBase64()))));
    }
}

QByteArray KJsonEvents::message(quint32 businessType, quint64 msgId,
                                const protocol::MessageItem& item)
{
    QList<QPair<QString, QJsonValue>> fields{{QStringLiteral("type"), qint64(businessType)}};
    if (msgId != 0) {
        fields.append(qMakePair(QStringLiteral("id"), _id(msgId)));
    }
    _appendItem(fields, item);
    return _line(QStringLiteral("message"), fields);
}

QByteArray KJsonEvents::response(quint32 businessType, quint64 reqId,
                                 const protocol::MessageItem& item)
{
    QList<QPair<QString, QJsonValue>> fields{{QStringLiteral("type"), qint64(businessType)},
                                             {QStringLiteral("id"), _id(reqId)}};
    _appendItem(fields, item);
    return _line(QStringLiteral("response"), fields);
}

QByteArray KJsonEvents::status(int status)
{
    return _line(QStringLiteral("status"),
                 {{QStringLiteral("status"), status},
                  {QStringLiteral("name"), KCliHost::statusName(status)}});
}

QByteArray KJsonEvents::error(const KFailureWatch::Failure& failure)
{
    QJsonObject detail;
    for (const auto& field : failure.detail) {
        detail.insert(field.first, field.second);
    }
    return _line(QStringLiteral("error"), {{QStringLiteral("source"), failure.source},
                                           {QStringLiteral("reason"), failure.reason},
                                           {QStringLiteral("fatal"), failure.fatal},
                                           {QStringLiteral("count"), failure.count},
                                           {QStringLiteral("detail"), detail}});
}

QByteArray KJsonEvents::dataCollection(const QString& name, const QMap<QString, QString>& fields)
{
    QJsonObject values;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        values.insert(it.key(), it.value());
    }
    return _line(QStringLiteral("dc"),
                 {{QStringLiteral("name"), name}, {QStringLiteral("fields"), values}});
}

} // namespace cloud_notify::cli
