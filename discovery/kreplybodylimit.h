#pragma once

#include <QByteArray>
#include <QObject>
#include <QtGlobal>

class QNetworkReply;

namespace cloud_notify {

// Keeps a reply's body within a size: a reply that announces a longer body
// (Content-Length) or receives more than the limit is aborted and marked, so
// that its owner treats it as unusable instead of reading it.
class KReplyBodyLimit : public QObject
{
    Q_OBJECT
public:
    // Watches `reply`; the watcher is a child of the reply.
    static void watch(QNetworkReply* reply, qint64 maxBytes);
    // Whether the reply was aborted for its size.
    static bool isExceeded(const QNetworkReply* reply);
    // The whole body, or false (and nothing read into `body`) when it is or
    // would be over the limit.
    static bool readBody(QNetworkReply* reply, qint64 maxBytes, QByteArray& body);

private slots:
    void onMetaDataChanged();
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);

private:
    KReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes);
    void _exceed(qint64 length);

    QNetworkReply* m_reply;
    qint64 m_maxBytes;
};

} // namespace cloud_notify
