#pragma once

// One JSON object per line for each thing the library reports, as
// "cloudnotify-cli listen" and "send" print them:
//
//   {"event":"message","type":100,"header":{"event_type":"file_create"},"data":"..."}
//   {"event":"response","type":100,"id":7,"header":{},"data_base64":"AAEC"}
//   {"event":"status","status":5,"name":"authenticated"}
//   {"event":"error","type":16,"code":500,"text":"","msgType":0}
//
// Data (and header values) that is printable UTF-8 appears as text under
// "data"; anything else as Base64 under "data_base64" (header values then
// keep their text with replacement characters).

#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

namespace cloud_notify::cli {

class KJsonEvents
{
public:
    static QByteArray message(quint32 businessType, const protocol::MessageItem& item);
    static QByteArray response(quint32 businessType, quint64 reqId,
                               const protocol::MessageItem& item);
    static QByteArray status(int status);
    static QByteArray error(const protocol::ErrorInfo& error);

    // True for UTF-8 without control characters other than tab, CR and LF.
    static bool isPrintableText(const QByteArray& bytes);

    KJsonEvents() = delete;

private:
    static void _appendItem(QList<QPair<QString, QJsonValue>>& fields,
                            const protocol::MessageItem& item);
    static QByteArray _line(const QList<QPair<QString, QJsonValue>>& fields);
};

} // namespace cloud_notify::cli
