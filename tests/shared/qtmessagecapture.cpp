// SPDX-License-Identifier: Apache-2.0
#include "qtmessagecapture.h"

#include <QMutexLocker>

#include <atomic>

namespace cloud_notify::test {
namespace {

// Records Qt messages through a static handler, which finds the live capture in this pointer
// because a plain function pointer carries no object.
std::atomic<QtMessageCapture*> g_capture{nullptr};

} // namespace

QtMessageCapture::QtMessageCapture(const char* category, std::function<void(const Message&)> hook)
    : m_category(category), m_hook(std::move(hook)), m_previous(nullptr)
{
    // Set before the handler is installed, since the handler drops messages while this is null.
    g_capture.store(this);
    m_previous = qInstallMessageHandler(&QtMessageCapture::handler);
}

QtMessageCapture::~QtMessageCapture()
{
    // Reverse of the constructor: the old handler is back before the pointer is cleared.
    qInstallMessageHandler(m_previous);
    g_capture.store(nullptr);
}

QList<QtMessageCapture::Message> QtMessageCapture::messages() const
{
    QMutexLocker lock(&m_mutex);
    return m_messages;
}

void QtMessageCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_messages.clear();
}

void QtMessageCapture::handler(QtMsgType type, const QMessageLogContext& context,
                               const QString& text)
{
    QtMessageCapture* capture = g_capture.load();
    if (!capture) {
        return;
    }
    // Compares the text, not the pointers; a message without a category counts as foreign.
    if (!context.category || capture->m_category != context.category) {
        if (capture->m_previous) {
            capture->m_previous(type, context, text);
        }
        return;
    }
    const Message message{type, text};
    {
        QMutexLocker lock(&capture->m_mutex);
        capture->m_messages.append(message);
    }
    // Runs after the lock's scope ends, as m_mutex isn't recursive and a hook calling messages()
    // or clear() would deadlock.
    if (capture->m_hook) {
        capture->m_hook(message);
    }
}

} // namespace cloud_notify::test
