// SPDX-License-Identifier: Apache-2.0
#include "report/infocollector.h"

#include "common/config.h"
#include "common/identity.h"
#include "common/log.h"
#include "protocol/errorinfo.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace cloud_notify {
namespace {

// A reply that never finishes would otherwise stay alive for good; records
// are fire-and-forget, so a stuck request is simply dropped.
constexpr int kRequestTimeoutMs = 30000;

// A 6-bit value is the index of its character: 0 gives '0', 10 gives 'A', 36 gives 'a', 62 gives
// '-' and 63 gives '_'. The order is part of the encoding, so moving one character changes the
// meaning of the data sent.
const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
// sizeof counts the terminating null as well, hence 65. With 64 characters, a value masked with
// 0x3f cannot index past the last one.
static_assert(sizeof(kAlphabet) == 65, "the encoding alphabet has 64 characters");

} // namespace

InfoCollector* InfoCollector::instance()
{
    // Created once and kept until the process ends (no parent, never deleted).
    static InfoCollector* const collector = new InfoCollector;
    return collector;
}

// The identity strings and the rate are read once here, so a later change of the configuration
// does not reach the records of this collector.
InfoCollector::InfoCollector()
    : m_networkManager(nullptr), m_version(productVersion()), m_appName(executableName()),
      m_distSrc(distributionSource()), m_deviceId(localDeviceId()), m_sampleRate(infoSample())
{
    CN_DEBUG(QStringLiteral("entrance."));
}

QNetworkAccessManager* InfoCollector::_networkManager()
{
    // Made for the first record that is really sent: a network access manager
    // starts work of its own, which a process that never sends must not pay.
    if (!m_networkManager) {
        // The manager is a child of the collector, so both must live in the same thread and
        // records have to be sent from there.
        m_networkManager = new QNetworkAccessManager(this);
        // A redirect is an answer, not followed (Qt 6 would follow it).
        m_networkManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        connect(m_networkManager, &QNetworkAccessManager::finished, this,
                &InfoCollector::onRequestFinished);
    }
    return m_networkManager;
}

InfoCollector::~InfoCollector() = default;

// One call decides one record, so a path to _send() must draw exactly once. A second draw would
// multiply the chances: at a rate of 100, 100/1000 times 100/1000 leaves only 10 per mille.
bool InfoCollector::_draw() const
{
    if (hitChance(m_sampleRate, 1000)) {
        return true;
    }
    const int s_sameple = m_sampleRate;
    CN_DEBUG(QStringLiteral("ignore send data: ") % CN_ITEM(s_sameple));
    return false;
}

// Fields are identified by position: these five become p0 to p4, and the user id and type that the
// senders append become p5 and p6. A field inserted here shifts all later ones.
QStringList InfoCollector::_commonFields() const
{
    return QStringList{m_deviceId, m_version, m_distSrc, m_appName, QStringLiteral("pc")};
}

void InfoCollector::sendRecord(const QString& userId, const QString& userType,
                               const QStringList& items)
{
    if (_draw()) {
        _sendRecord(userId, userType, items);
    }
}

// Does not draw, because sendRecord() and sendRecordWith() already have. The first of `items`
// becomes p7; with an empty list the seven leading fields are still sent.
void InfoCollector::_sendRecord(const QString& userId, const QString& userType,
                                const QStringList& items)
{
    QStringList record = _commonFields();
    record << userId << userType;
    record += items;
    _send(record);
}

void InfoCollector::sendEvent(protocol::ChannelStatus status, int code, int socketState,
                              const QString& host, const QString& userId, const QString& userType,
                              const QString& linkType, quint32 msgType, int reconnectLeft,
                              const QString& event, const QString& text, const QString& extra)
{
    if (!_draw()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    QStringList record = _commonFields();
    // Gives 19 fields, from the status at p7 to `extra` at p18. Both time fields use the same
    // `now`, so they describe the same moment.
    record << userId << userType << QString::number(int(status)) << host
           << now.toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss"))
           << QString::number(now.toMSecsSinceEpoch()) << QString::number(code)
           << QString::number(socketState) << QString::number(msgType)
           << QString::number(reconnectLeft) << event << text << linkType << extra;
    _send(record);
}

void InfoCollector::sendErrorInfo(const protocol::ErrorInfo& info, const QString& userId,
                                  const QString& userType, const QString& linkType)
{
    CN_DEBUG(QStringLiteral("send error info."));
    if (!_draw()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    QStringList record = _commonFields();
    // The literal at p7 marks the kind of record, where sendEvent() has the status number. The
    // record has 15 fields.
    record << userId << userType << QStringLiteral("errorInfo") << QString::number(info.type)
           << QString::number(info.code) << info.text
           << now.toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss"))
           << QString::number(now.toMSecsSinceEpoch()) << linkType << QString::number(info.msgType);
    _send(record);
}

void InfoCollector::sendRequest(quint64 msgId, quint32 msgType, const QString& userId,
                                const QString& userType, const QString& linkType)
{
    if (!_draw()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    QStringList record = _commonFields();
    // 13 fields, marked by "send" at p7 and ending with the link type at p12.
    record << userId << userType << QStringLiteral("send") << QString::number(msgId)
           << QString::number(msgType) << now.toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss"))
           << QString::number(now.toMSecsSinceEpoch()) << linkType;
    _send(record);
}

void InfoCollector::sendAck(quint64 msgId, quint32 msgType, const QString& userId,
                            const QString& userType, int frameNo, const QString& linkType)
{
    // Written before the draw, so it appears even at rate 0. That is why ackHasEffect() also asks
    // for the debug log level.
    CN_DEBUG(QStringLiteral("send Ack info."));
    if (!_draw()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    QStringList record = _commonFields();
    record << userId << userType << QStringLiteral("ackInfo") << QString::number(msgId)
           << QString::number(msgType) << QString::number(frameNo)
           << now.toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss"))
           << QString::number(now.toMSecsSinceEpoch()) << linkType;
    _send(record);
}

// Reached only after a successful draw, so the network manager is not created for a rejected
// record. The version parameter follows the "&sr=" that ends the text of recordData().
void InfoCollector::_send(const QStringList& record)
{
    sendRecordData(_networkManager(),
                   recordData(QStringLiteral("vevavivodova"), record, m_sampleRate) +
                       QStringLiteral("&ver=1"));
}

// For action "x", the fields "a" and "b" and a rate of 1000 the text is
// "dm=/lum/client/plugin&action=x&pnum=2&p0=a&p1=b&sr=100.0".
QString InfoCollector::recordData(const QString& action, const QStringList& record,
                                  int ratePerMille)
{
    QString data = QStringLiteral("dm=/lum/client/plugin&action=") % action %
                   QStringLiteral("&pnum=") % QString::number(record.size());
    for (int i = 0; i < record.size(); ++i) {
        data += QStringLiteral("&p") % QString::number(i) % QLatin1Char('=') % record.at(i);
    }
    data += QStringLiteral("&sr=") % sampleRatePercent(ratePerMille);
    return data;
}

void InfoCollector::sendRecordData(QNetworkAccessManager* manager, const QString& data)
{
    // The encoded characters need no percent-escaping in a query, so they can be appended as they
    // are.
    const QString query =
        QStringLiteral("v=D1S1E2&d=") + QString::fromLatin1(encodeData(data.toUtf8()));
    const QUrl url(QStringLiteral("http://") % reportHost() % QLatin1Char('?') % query);
    if (!url.isValid()) {
        CN_WARNING(QStringLiteral("invalid report url"));
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(kRequestTimeoutMs);
    // Returns at once. The reply is not kept here, so whoever owns `manager` has to delete it on
    // the finished signal; onRequestFinished() does this for the collector's own manager only.
    manager->get(request);
}

// Runs for failed and timed-out requests too, and reads neither the error nor the answer. The
// deletion is deferred because the reply is still in use while its signal is being delivered.
void InfoCollector::onRequestFinished(QNetworkReply* reply)
{
    if (reply) {
        reply->deleteLater();
    }
}

const char* InfoCollector::encodingAlphabet()
{
    return kAlphabet;
}

// The byte 0x41 shows the order: its low six bits are 1 and give '1', the two bits left over are 1
// again, so the result is "11". Empty input gives empty output.
QByteArray InfoCollector::encodeData(const QByteArray& data)
{
    const int n = data.size();
    QByteArray out;
    // Computed in 64 bits because n * 4 can exceed an int. One, two and three bytes need 2, 3 and
    // 4 characters.
    out.reserve(int((qint64(n) * 4 + 2) / 3));
    quint32 bits = 0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        // The cast to quint8 prevents sign extension of bytes from 0x80 up, which would set all
        // the higher bits. At most 4 bits are waiting here, so 12 bits are the most `bits` has to
        // hold.
        bits |= quint32(quint8(data.at(i))) << count;
        count += 8;
        while (count >= 6) {
            out.append(kAlphabet[bits & 0x3f]);
            bits >>= 6;
            count -= 6;
        }
    }
    if (count > 0) {
        // Two or four bits remain when n is not a multiple of three; the bits above them are
        // already zero and serve as the padding.
        out.append(kAlphabet[bits & 0x3f]);
    }
    return out;
}

// A per mille value of 25 becomes "2.5".
QString InfoCollector::sampleRatePercent(int ratePerMille)
{
    return QString::number(ratePerMille * 100.0 / 1000.0, 'f', 1);
}

} // namespace cloud_notify
