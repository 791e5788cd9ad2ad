// SPDX-License-Identifier: Apache-2.0
#pragma once

// A network manager for the CDN fuzz targets: every request it is asked for
// gets a reply that answers HTTP 200 with the body the target set, when the
// target says so (respond()). The service under test meets the reply as it
// meets a network reply: the signals come in the order of a real download
// (meta data, progress, data, finished) and the body is read from the reply.

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <cstring>

namespace cloud_notify::fuzz {

class FakeReply : public QNetworkReply
{
public:
    FakeReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
              const QByteArray& body, QObject* parent)
        : QNetworkReply(parent), m_body(body)
    {
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    // The whole answer arrives, then the reply finishes.
    void respond()
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        setHeader(QNetworkRequest::ContentLengthHeader, m_body.size());
        emit metaDataChanged();
        emit downloadProgress(m_body.size(), m_body.size());
        emit readyRead();
        setFinished(true);
        emit finished();
    }

    void abort() override
    {
        m_body.clear();
        m_offset = 0;
        setError(QNetworkReply::OperationCanceledError, QStringLiteral("aborted"));
        setFinished(true);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return m_body.size() - m_offset + QNetworkReply::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = qMin<qint64>(maxSize, m_body.size() - m_offset);
        if (count > 0) {
            std::memcpy(data, m_body.constData() + m_offset, size_t(count));
            m_offset += int(count);
        }
        return count;
    }

private:
    QByteArray m_body;
    int m_offset = 0;
};

class FakeNetworkManager : public QNetworkAccessManager
{
public:
    // The body of the replies made from now on.
    void setBody(const QByteArray& body) { m_body = body; }
    // Every reply made, in order; null once deleted.
    const QList<QPointer<FakeReply>>& replies() const { return m_replies; }
    void clearReplies() { m_replies.clear(); }

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override
    {
        Q_UNUSED(outgoingData)
        auto* reply = new FakeReply(operation, request, m_body, this);
        m_replies.append(reply);
        return reply;
    }

private:
    QByteArray m_body;
    QList<QPointer<FakeReply>> m_replies;
};

// The one network manager of a fuzz target's process (never destroyed: the
// services of the last input may still hold it when the process ends).
inline FakeNetworkManager& sharedNetworkManager()
{
    static auto* const instance = new FakeNetworkManager;
    return *instance;
}

} // namespace cloud_notify::fuzz
