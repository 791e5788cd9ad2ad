// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace cloud_notify::test {

// Installs a Qt message handler, as a host would, while it exists: messages of
// one logging category are recorded, all others go to the handler that was
// installed before (the test framework's). An optional hook runs inside the
// handler for every recorded message, to test handlers that log themselves.
// One capture at a time.
class QtMessageCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString text;
    };

    explicit QtMessageCapture(const char* category = "vevavivodova",
                              std::function<void(const Message&)> hook = {});
    ~QtMessageCapture();
    QtMessageCapture(const QtMessageCapture&) = delete;
    QtMessageCapture& operator=(const QtMessageCapture&) = delete;

    QList<Message> messages() const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    QByteArray m_category;
    std::function<void(const Message&)> m_hook;
    mutable QMutex m_mutex;
    QList<Message> m_messages;
    QtMessageHandler m_previous;
};

} // namespace cloud_notify::test
