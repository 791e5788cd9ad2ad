// SPDX-License-Identifier: Apache-2.0
#pragma once

// Sampled statistics records about the push channels, sent as fire-and-forget
// HTTP GET requests to the statistics endpoint.
//
// Every record is drawn against the sampling rate ("infoSample", per mille,
// read once per process) before anything else happens: a rejected record
// builds no field list, formats no time and touches no network. With the
// default rate 0 every record is rejected. Callers that have to prepare items
// for a general record can test isSampling() first or use sendRecordWith(),
// which builds the items only for a record that is sent.

#include "common/log.h"
#include "protocol/channelkind.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

namespace cloud_notify {

namespace protocol {
struct ErrorInfo;
}

class InfoCollector : public QObject
{
    Q_OBJECT
public:
    // The process-wide collector, created on first use and kept until the
    // process ends.
    static InfoCollector* instance();
    ~InfoCollector() override;

    // Sampling rate in per mille.
    int sampleRate() const { return m_sampleRate; }
    // False when no record can be sent at all (rate 0).
    bool isSampling() const { return m_sampleRate != 0; }

    // The general list record: the common fields, the user id, the user type,
    // then `items` as given.
    void sendRecord(const QString& userId, const QString& userType, const QStringList& items);
    // As sendRecord(), but `buildItems()` (returning a QStringList) runs only
    // when the record is drawn for sending.
    template <typename BuildItems>
    void sendRecordWith(const QString& userId, const QString& userType, BuildItems&& buildItems)
    {
        if (_draw()) {
            _sendRecord(userId, userType, std::forward<BuildItems>(buildItems)());
        }
    }
    // A channel event ("conn", "connSucc", "connFail", "authFail", "closed",
    // "fail", "msgPush", "authSucc", "unknown"). `linkType` is "tcp", "udp" or
    // empty.
    void sendEvent(protocol::ChannelStatus status, int code, int socketState, const QString& host,
                   const QString& userId, const QString& userType, const QString& linkType,
                   quint32 msgType, int reconnectLeft, const QString& event, const QString& text,
                   const QString& extra);
    void sendErrorInfo(const protocol::ErrorInfo& info, const QString& userId,
                       const QString& userType, const QString& linkType);
    // An upstream send.
    void sendRequest(quint64 msgId, quint32 msgType, const QString& userId, const QString& userType,
                     const QString& linkType);
    // The acknowledgement of a pushed message; `frameNo` is the frame's number
    // within its read.
    void sendAck(quint64 msgId, quint32 msgType, const QString& userId, const QString& userType,
                 int frameNo, const QString& linkType);
    // False when sendAck() would do nothing at all (no record can be drawn
    // and its debug lines are not written): a caller on the push path then
    // leaves out the call and the arguments it would prepare for it.
    bool ackHasEffect() const { return m_sampleRate != 0 || logEnabled(LogDebug); }

    // The data parameter encoding shared by the statistics collectors: the
    // bytes read as one little-endian bit stream (bit 0 of byte 0 first), cut
    // into 6-bit groups (the last one padded with zero bits), each written as
    // one character of a URL-safe 64-character alphabet. n bytes give
    // (4n + 2) / 3 characters.
    static QByteArray encodeData(const QByteArray& data);
    // The alphabet of encodeData(), 64 characters.
    static const char* encodingAlphabet();
    // The sampling rate as a percentage with one decimal ("100.0" for 1000).
    static QString sampleRatePercent(int ratePerMille);
    // The text of one record before encoding, as both collectors send it: the
    // collection path, `action`, the field count, the fields as p0, p1, ...
    // and the sampling rate ("&sr=").
    static QString recordData(const QString& action, const QStringList& record, int ratePerMille);
    // Sends `data`, encoded, to the statistics host as a fire-and-forget GET
    // with a transfer time-out; nothing goes out when the URL is not valid.
    static void sendRecordData(QNetworkAccessManager* manager, const QString& data);

private slots:
    void onRequestFinished(QNetworkReply* reply);

private:
    InfoCollector();

    // The draw; logs a rejected record. Cheap when the rate is 0.
    bool _draw() const;
    void _sendRecord(const QString& userId, const QString& userType, const QStringList& items);
    QStringList _commonFields() const;
    void _send(const QStringList& record);
    QNetworkAccessManager* _networkManager();

    // Null until the first record is sent.
    QNetworkAccessManager* m_networkManager;
    QString m_version;
    QString m_appName;
    QString m_distSrc;
    QString m_deviceId;
    int m_sampleRate;
};

} // namespace cloud_notify
