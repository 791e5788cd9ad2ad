// SPDX-License-Identifier: Apache-2.0
#include "discovery/kreplybodylimit.h"

#include "common/log.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <limits>
#include <utility>

namespace cloud_notify {
namespace {

const char kExceededProperty[] = "bodyLimitExceeded";

// The body is collected in a QByteArray: a limit above what one can hold is
// taken as that size.
constexpr qint64 kLargestBody = std::numeric_limits<int>::max() - 64 * 1024;

KReplyBodyLimit* watcherOf(QNetworkReply* reply)
{
    return reply ? reply->findChild<KReplyBodyLimit*>(QString(), Qt::FindDirectChildrenOnly)
                 : nullptr;
}

} // namespace

KReplyBodyLimit::KReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes)
    : QObject(reply), m_reply(reply), m_maxBytes(std::clamp<qint64>(maxBytes, 0, kLargestBody))
{
    // The network thread stops reading once a byte more than the limit waits
    // unread, so a long body is never buffered whole before it is aborted.
    reply->setReadBufferSize(m_maxBytes + 1);
    connect(reply, &QNetworkReply::metaDataChanged, this, &KReplyBodyLimit::onMetaDataChanged);
    connect(reply, &QNetworkReply::downloadProgress, this, &KReplyBodyLimit::onDownloadProgress);
    // The bytes are taken on every arrival. Left in the reply, they would fill
    // its read buffer, and the network thread may then wait for them to be
    // read before it reads on, short of the limit: the download would stall
    // until the request times out.
    connect(reply, &QNetworkReply::readyRead, this, &KReplyBodyLimit::onReadyRead);
}

void KReplyBodyLimit::watch(QNetworkReply* reply, qint64 maxBytes)
{
    if (reply) {
        new KReplyBodyLimit(reply, maxBytes);
    }
}

bool KReplyBodyLimit::isExceeded(const QNetworkReply* reply)
{
    return reply && reply->property(kExceededProperty).toBool();
}

bool KReplyBodyLimit::readBody(QNetworkReply* reply, qint64 maxBytes, QByteArray& body)
{
    if (!reply || isExceeded(reply)) {
        return false;
    }
    KReplyBodyLimit* watcher = watcherOf(reply);
    if (!watcher) {
        if (reply->bytesAvailable() > maxBytes) {
            return false;
        }
        body = reply->readAll();
        return true;
    }
    if (!watcher->_take() || watcher->m_body.size() > maxBytes) {
        return false;
    }
    body = std::exchange(watcher->m_body, QByteArray());
    return true;
}

void KReplyBodyLimit::onMetaDataChanged()
{
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_maxBytes) {
        _exceed(length.toLongLong());
    }
}

void KReplyBodyLimit::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesTotal)
    if (bytesReceived > m_maxBytes) {
        _exceed(bytesReceived);
    }
}

void KReplyBodyLimit::onReadyRead()
{
    _take();
}

bool KReplyBodyLimit::_take()
{
    if (isExceeded(m_reply)) {
        return false;
    }
    const qint64 length = qint64(m_body.size()) + m_reply->bytesAvailable();
    if (length > m_maxBytes) {
        _exceed(length);
        return false;
    }
    m_body.append(m_reply->readAll());
    return true;
}

void KReplyBodyLimit::_exceed(qint64 length)
{
    if (isExceeded(m_reply) || !m_reply->isRunning()) {
        return;
    }
    const qint64 maxBytes = m_maxBytes;
    CN_WARNING(QStringLiteral("reply body too long, ") % CN_ITEM(length) % QStringLiteral(", ") %
               CN_ITEM(maxBytes));
    m_reply->setProperty(kExceededProperty, true);
    m_body = QByteArray();
    m_reply->abort();
}

} // namespace cloud_notify
