#include "discovery/kreplybodylimit.h"

#include "common/log.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <limits>

namespace cloud_notify {
namespace {

const char kExceededProperty[] = "bodyLimitExceeded";

} // namespace

KReplyBodyLimit::KReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes)
    : QObject(reply), m_reply(reply), m_maxBytes(maxBytes)
{
    // The network thread stops reading once a byte more than the limit waits
    // unread, so a long body is never buffered whole before it is aborted.
    reply->setReadBufferSize(maxBytes < std::numeric_limits<qint64>::max() ? maxBytes + 1 : 0);
    connect(reply, &QNetworkReply::metaDataChanged, this, &KReplyBodyLimit::onMetaDataChanged);
    connect(reply, &QNetworkReply::downloadProgress, this, &KReplyBodyLimit::onDownloadProgress);
    // Progress signals are rate-limited; the unread bytes are checked on every
    // arrival too, so a reply held at the read-buffer limit is still aborted.
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        if (m_reply->bytesAvailable() > m_maxBytes) {
            _exceed(m_reply->bytesAvailable());
        }
    });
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
    if (!reply || isExceeded(reply) || reply->bytesAvailable() > maxBytes) {
        return false;
    }
    body = reply->readAll();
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

void KReplyBodyLimit::_exceed(qint64 length)
{
    if (isExceeded(m_reply) || !m_reply->isRunning()) {
        return;
    }
    const qint64 maxBytes = m_maxBytes;
    CN_WARNING(QStringLiteral("reply body too long, ") % CN_ITEM(length) % QStringLiteral(", ") %
               CN_ITEM(maxBytes));
    m_reply->setProperty(kExceededProperty, true);
    m_reply->abort();
}

} // namespace cloud_notify
