// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QObject>
#include <QtGlobal>

class QNetworkReply;

namespace cloud_notify {

// Keeps a reply's body within a size: a reply that announces a longer body
// (Content-Length) or receives more than the limit is aborted and marked, so
// that its owner treats it as unusable instead of reading it. The body is
// taken from the reply as it arrives, so that the reply's read buffer never
// fills up and stalls the download before the limit is seen to be passed.
class KReplyBodyLimit : public QObject
{
    Q_OBJECT
public:
    // Watches `reply`; the watcher is a child of the reply.
    static void watch(QNetworkReply* reply, qint64 maxBytes);
    // Whether the reply was aborted for its size.
    static bool isExceeded(const QNetworkReply* reply);
    // The whole body (what the watcher took so far and what is left in the
    // reply), or false (and nothing put into `body`) when it is or would be
    // over the limit. The body is handed over once.
    static bool readBody(QNetworkReply* reply, qint64 maxBytes, QByteArray& body);

private slots:
    void onMetaDataChanged();
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();

private:
    KReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes);
    // Moves the bytes waiting in the reply into m_body; false when that
    // passes the limit (the reply is then aborted).
    bool _take();
    void _exceed(qint64 length);

    QNetworkReply* m_reply;
    qint64 m_maxBytes;
    QByteArray m_body;
};

} // namespace cloud_notify
