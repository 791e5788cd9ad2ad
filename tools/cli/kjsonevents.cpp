#include "tools/cli/kjsonevents.h"

#include "tools/cli/kclihost.h"

#include <QJsonDocument>
#include <QTextCodec>

namespace cloud_notify::cli {

bool KJsonEvents::isPrintableText(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    const QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0) {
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

QJsonObject KJsonEvents::_item(const protocol::MessageItem& item)
{
    QJsonObject object;
    QJsonObject header;
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        header.insert(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
    }
    object.insert(QStringLiteral("header"), header);
    if (isPrintableText(item.data)) {
        object.insert(QStringLiteral("data"), QString::fromUtf8(item.data));
    } else {
        object.insert(QStringLiteral("data_base64"), QString::fromLatin1(item.data.toBase64()));
    }
    return object;
}

QByteArray KJsonEvents::_line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray KJsonEvents::message(quint32 businessType, const protocol::MessageItem& item)
{
    QJsonObject object;
    object.insert(QStringLiteral("event"), QStringLiteral("message"));
    object.insert(QStringLiteral("type"), qint64(businessType));
    const QJsonObject body = _item(item);
    for (auto it = body.constBegin(); it != body.constEnd(); ++it) {
        object.insert(it.key(), it.value());
    }
    return _line(object);
}

QByteArray KJsonEvents::response(quint32 businessType, quint64 reqId,
                                 const protocol::MessageItem& item)
{
    QJsonObject object;
    object.insert(QStringLiteral("event"), QStringLiteral("response"));
    object.insert(QStringLiteral("type"), qint64(businessType));
    // Ids above 2^53 do not survive a JSON number: those are written as text.
    if (reqId < (Q_UINT64_C(1) << 53)) {
        object.insert(QStringLiteral("id"), qint64(reqId));
    } else {
        object.insert(QStringLiteral("id"), QString::number(reqId));
    }
    const QJsonObject body = _item(item);
    for (auto it = body.constBegin(); it != body.constEnd(); ++it) {
        object.insert(it.key(), it.value());
    }
    return _line(object);
}

QByteArray KJsonEvents::status(int status)
{
    QJsonObject object;
    object.insert(QStringLiteral("event"), QStringLiteral("status"));
    object.insert(QStringLiteral("status"), status);
    object.insert(QStringLiteral("name"), KCliHost::statusName(status));
    return _line(object);
}

QByteArray KJsonEvents::error(const protocol::ErrorInfo& error)
{
    QJsonObject object;
    object.insert(QStringLiteral("event"), QStringLiteral("error"));
    object.insert(QStringLiteral("type"), error.type);
    object.insert(QStringLiteral("code"), error.code);
    object.insert(QStringLiteral("text"), error.text);
    object.insert(QStringLiteral("msgType"), error.msgType);
    return _line(object);
}

} // namespace cloud_notify::cli
