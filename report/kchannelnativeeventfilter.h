// SPDX-License-Identifier: Apache-2.0
#pragma once

// Tells the channel health report that the user's session is ending (the
// Windows query-end-session message). The message is never consumed.

#include "common/qtcompat.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace cloud_notify {

class KChannelNativeEventFilter : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    explicit KChannelNativeEventFilter(QObject* parent = nullptr);
    ~KChannelNativeEventFilter() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message,
                           NativeEventResult* result) override;

signals:
    void sigEndSectionReport();
};

} // namespace cloud_notify
