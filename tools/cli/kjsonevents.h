// SPDX-License-Identifier: Apache-2.0
#pragma once

// One JSON object per line for each thing the library reports, as
// "cloudnotify-cli listen" and "send" print them, each with the time it was
// printed ("ts", ISO 8601 in UTC with milliseconds):
//
//   {"event":"message","ts":"...","type":100,"id":4294967296,"header":{...},"data":"..."}
//   {"event":"response","ts":"...","type":100,"id":7,"header":{},"data_base64":"AAEC"}
//   {"event":"status","ts":"...","status":5,"name":"authenticated"}
//   {"event":"error","ts":"...","source":"login","reason":"...","fatal":false,"count":1,
//    "detail":{...}}
//   {"event":"dc","ts":"...","name":"cloud_perf_velarpc","fields":{...}}
//
// Data (and header values) that is printable UTF-8 appears as text under
// "data"; anything else as Base64 under "data_base64" (header values then
// keep their text with replacement characters). Ids of 2^53 and above are
// written as text, since a JSON number would not keep them.

#include "protocol/messageitem.h"
#include "tools/cli/kfailurewatch.h"
#include "tools/cli/kjsonwriter.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

namespace cloud_notify::cli {

class KJsonEvents
{
public:
    // A pushed message, its line appended to the writer; the id is the
    // item's messageId(), left out when 0 (an item no channel made).
    static void message(KJsonWriter& out, quint32 businessType, const protocol::MessageItem& item);
    static void response(KJsonWriter& out, quint32 businessType, quint64 reqId,
                         const protocol::MessageItem& item);
    static QByteArray status(int status);
    static QByteArray error(const KFailureWatch::Failure& failure);
    // A data-collection event the host posted or saw posted.
    static QByteArray dataCollection(const QString& name, const QMap<QString, QString>& fields);

    // The current time as "ts" carries it.
    static QString timestamp();

    KJsonEvents() = delete;

private:
    static void _appendItem(KJsonWriter& out, const protocol::MessageItem& item);
    // The line of an event: "event" and "ts" first, then the fields.
    static QByteArray _line(const QString& event, const QList<QPair<QString, QJsonValue>>& fields);
};

} // namespace cloud_notify::cli
