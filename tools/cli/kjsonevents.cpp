// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kjsonevents.h"

#include "tools/cli/kclihost.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cloud_notify::cli {

namespace {

// One JSON value as compact text.
QByteArray valueText(const QJsonValue& value)
{
    // The array is needed because a QJsonDocument holds only an array or an object at its top
    // level. For the text abc this gives ["abc"], and cutting the first and last byte leaves "abc"
    // with its quotes and escapes.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QString KJsonEvents::timestamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Names pass through valueText() as well, so they are escaped like the values. Compact output
// contains no line breaks, so the result is one line, returned without a line end. A name given
// twice would appear twice.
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

void KJsonEvents::_appendItem(KJsonWriter& out, const protocol::MessageItem& item)
{
    out.key("header");
    bool plainKeys = true;
    for (auto it = item.header.constBegin(); it != item.header.constEnd() && plainKeys; ++it) {
        for (const char c : it.key()) {
            // The cast matters where char is signed: a byte such as 0xC3 would be negative there
            // and pass as below 0x80. Values are not checked, since only names decide order and
            // uniqueness.
            plainKeys = plainKeys && static_cast<unsigned char>(c) < 0x80;
        }
    }
    if (plainKeys) {
        // ASCII names keep their order and stay apart as text, as in a
        // QJsonObject.
        out.beginObject();
        for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
            out.key(it.key());
            out.string(it.value());
        }
        out.endObject();
    } else {
        // Other names may sort differently as text, or become one name once
        // decoded: the object decides.
        QJsonObject header;
        for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
            // Names that decode to the same text, such as two different invalid bytes that both
            // become the replacement character, end as one entry holding the later value. Passing
            // the sizes keeps text after a zero byte.
            header.insert(QString::fromUtf8(it.key().constData(), it.key().size()),
                          QString::fromUtf8(it.value().constData(), it.value().size()));
        }
        out.raw(QJsonDocument(header).toJson(QJsonDocument::Compact));
    }
    if (!out.printableField("data", item.data.constData(), item.data.size())) {
        out.key("data_base64");
        out.base64(item.data);
    }
}

void KJsonEvents::message(KJsonWriter& out, quint32 businessType, const protocol::MessageItem& item)
{
    out.beginLine("message");
    out.key("type");
    // Widened to 64 bits with its sign in mind: a type above 2147483647 stays positive.
    out.number(qint64(businessType));
    if (item.messageId() != 0) {
        out.key("id");
        out.id(item.messageId());
    }
    _appendItem(out, item);
    out.endLine();
}

// The id is the request id passed in, not the item's own messageId(), and it is written even when
// it is 0, unlike in message().
void KJsonEvents::response(KJsonWriter& out, quint32 businessType, quint64 reqId,
                           const protocol::MessageItem& item)
{
    out.beginLine("response");
    out.key("type");
    out.number(qint64(businessType));
    out.key("id");
    out.id(reqId);
    _appendItem(out, item);
    out.endLine();
}

QByteArray KJsonEvents::status(int status)
{
    return _line(QStringLiteral("status"),
                 {{QStringLiteral("status"), status},
                  {QStringLiteral("name"), KCliHost::statusName(status)}});
}

QByteArray KJsonEvents::error(const KFailureWatch::Failure& failure)
{
    // The detail becomes a JSON object, so its entries are sorted by name and a repeated name
    // keeps the last value. Only the outer fields keep the order given below. The exit code is not
    // part of the line.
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
        // Values stay text as the event carried them, so a status of 500 appears as "500" here but
        // as the number 500 in the detail of an error line.
        values.insert(it.key(), it.value());
    }
    return _line(QStringLiteral("dc"),
                 {{QStringLiteral("name"), name}, {QStringLiteral("fields"), values}});
}

} // namespace cloud_notify::cli
