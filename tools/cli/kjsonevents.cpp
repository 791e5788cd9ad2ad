#include "tools/cli/kjsonevents.h"

#include "tools/cli/kclihost.h"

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

QByteArray KJsonEvents::_line(const QList<QPair<QString, QJsonValue>>& fields)
{
    // Written by hand so that the fields keep this order ("event" first);
    // a QJsonObject would sort them.
    QByteArray line = "{";
    for (const auto& field : fields) {
        if (line.size() > 1) {
            line += ',';
        }
        line += valueText(field.first) + ':' + valueText(field.second);
    }
    return line + '}';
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

QByteArray KJsonEvents::message(quint32 businessType, const protocol::MessageItem& item)
{
    QList<QPair<QString, QJsonValue>> fields{{QStringLiteral("event"), QStringLiteral("message")},
                                             {QStringLiteral("type"), qint64(businessType)}};
    _appendItem(fields, item);
    return _line(fields);
}

QByteArray KJsonEvents::response(quint32 businessType, quint64 reqId,
                                 const protocol::MessageItem& item)
{
    QList<QPair<QString, QJsonValue>> fields{{QStringLiteral("event"), QStringLiteral("response")},
                                             {QStringLiteral("type"), qint64(businessType)}};
    // Ids above 2^53 do not survive a JSON number: those are written as text.
    if (reqId < (Q_UINT64_C(1) << 53)) {
        fields.append(qMakePair(QStringLiteral("id"), QJsonValue(qint64(reqId))));
    } else {
        fields.append(qMakePair(QStringLiteral("id"), QJsonValue(QString::number(reqId))));
    }
    _appendItem(fields, item);
    return _line(fields);
}

QByteArray KJsonEvents::status(int status)
{
    return _line({{QStringLiteral("event"), QStringLiteral("status")},
                  {QStringLiteral("status"), status},
                  {QStringLiteral("name"), KCliHost::statusName(status)}});
}

QByteArray KJsonEvents::error(const protocol::ErrorInfo& error)
{
    return _line({{QStringLiteral("event"), QStringLiteral("error")},
                  {QStringLiteral("type"), error.type},
                  {QStringLiteral("code"), error.code},
                  {QStringLiteral("text"), error.text},
                  {QStringLiteral("msgType"), error.msgType}});
}

} // namespace cloud_notify::cli
