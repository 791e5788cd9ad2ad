// SPDX-License-Identifier: Apache-2.0
// The process-wide channel cipher: selection by type, result codes, padding
// rules on decrypt, untouched output on failure, and its log lines.
#include "ciphervectors.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"

#include "crypto/kcloudchannelencrypt.h"

#include <QtTest>

#include <climits>

using cloud_notify::KEncrypt::CipherError;
using cloud_notify::KEncrypt::KCloudChannelEncrypt;
using cloud_notify::test::CipherVector;
using cloud_notify::test::cipherVector;
using cloud_notify::test::LogCapture;

namespace {

// Marks a row without an earlier init. It has to be a value no row uses as a type, and 0, -1 and
// INT_MAX are all taken by the unknown-type rows.
constexpr int kNoPriorInit = INT_MIN;
// Not empty, so that a failing call that clears its output is noticed as well as one that writes
// to it.
const QByteArray kUntouched = QByteArrayLiteral("caller's output, must survive");
const QString kNullText = QStringLiteral("m_encrypt is nullptr.");
// The logged line goes on with the type's number, which the tests append before they compare.
const QString kInitFailedText = QStringLiteral("m_encrypt init failed.type=");

// Filler for keys, IVs and ciphertexts where only the length matters.
QByteArray bytes(int size, char fill = 'k')
{
    return QByteArray(size, fill);
}

// Looks up a vector by name and ends the program if there is none. A misspelt name comes back with
// type 0, and would otherwise turn into rows that quietly test an unknown type.
CipherVector vec(const char* name)
{
    const CipherVector vector = cipherVector(QString::fromLatin1(name));
    if (vector.type == 0) {
        qFatal("no vector %s in vectors.txt", name);
    }
    return vector;
}

// A line may only be one of the two texts the facade logs, and may hold no
// key or IV bytes in any form.
QString leakIn(const QStringList& lines, const QList<QByteArray>& secrets)
{
    // The result is the first offending line with the reason in front, or an empty string when
    // there is none, so callers only test isEmpty().
    for (const QString& line : lines) {
        if (!line.contains(kNullText) && !line.contains(kInitFailedText)) {
            return QStringLiteral("unexpected line: ") + line;
        }
        for (const QByteArray& secret : secrets) {
            // Every string contains the empty one, so an empty IV would flag each line, and a
            // secret of one to three bytes could turn up in ordinary text by chance.
            if (secret.size() < 4) {
                continue;
            }
            // Looks for the secret as hex in either case, as Base64 and as plain text.
            if (line.contains(QString::fromLatin1(secret.toHex())) ||
                line.contains(QString::fromLatin1(secret.toHex().toUpper())) ||
                line.contains(QString::fromLatin1(secret.toBase64())) ||
                line.contains(QString::fromUtf8(secret))) {
                return QStringLiteral("secret in line: ") + line;
            }
        }
    }
    return QString();
}

} // namespace

// All tests work on the one process-wide instance, and its selected algorithm stays in force from
// test to test. beforeFirstInit() therefore has to stay ahead of every test that calls init(),
// because nothing brings the initial state back. The later tests call init() themselves before
// they rely on a cipher.
class tst_KCloudChannelEncrypt : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void beforeFirstInit();
    void cases_data();
    void cases();
    void singleInstance();
    void logsNoKeyMaterial();
};

void tst_KCloudChannelEncrypt::initTestCase()
{
    // Debug lines on, before the first line is written (the level is read once).
    cloud_notify::test::writeSetting(cloud_notify::test::debugLogLevel());
}

void tst_KCloudChannelEncrypt::beforeFirstInit()
{
    // Capturing starts before the first call so that the lines of both calls are seen.
    LogCapture capture;
    auto& channel = KCloudChannelEncrypt::instance();
    QByteArray output = kUntouched;
    QCOMPARE(channel.encrypt(QByteArrayLiteral("body"), output), CipherError::NoAlgorithm);
    QCOMPARE(output, kUntouched);
    // 16 bytes are whole blocks for both block ciphers, so the length gives no other reason to
    // fail.
    QCOMPARE(channel.decrypt(QByteArray(16, 'c'), output), CipherError::NoAlgorithm);
    QCOMPARE(output, kUntouched);
    const QStringList lines = capture.messages();
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(0).endsWith(QLatin1Char('[') + kNullText + QLatin1Char(']')));
    // Debug lines appear only because initTestCase() set the level before anything was logged.
    QCOMPARE(capture.lines().at(0).level, QStringLiteral("Debug"));
}

void tst_KCloudChannelEncrypt::cases_data()
{
    // An optional earlier init, then init(type, key, iv), then one operation.
    QTest::addColumn<int>("priorType");
    QTest::addColumn<QByteArray>("priorKey");
    QTest::addColumn<QByteArray>("priorIv");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    // The codes of the rows are the records' numbers of the results.
    QTest::addColumn<CipherError>("initCode");
    QTest::addColumn<bool>("decrypting");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<CipherError>("code");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray none;
    // Builds a row without an earlier init whose own init must succeed, even with a key or IV of
    // the wrong size: init() only selects the algorithm, and the sizes are judged by encrypt() and
    // decrypt(). The expected output counts only for code 0; for other codes cases() wants the
    // output untouched.
    const auto row = [&](const char* name, int type, const QByteArray& key, const QByteArray& iv,
                         bool decrypting, const QByteArray& input, int code,
                         const QByteArray& expected = QByteArray()) {
        QTest::newRow(name) << kNoPriorInit << none << none << type << key << iv
                            << CipherError::None << decrypting << input << CipherError(code)
                            << expected;
    };
    // Turns one known-answer vector into two rows, one for each direction, with the direction
    // added to keep the row names apart.
    const auto katRows = [&](const char* name, const char* vectorName) {
        const CipherVector v = vec(vectorName);
        QTest::newRow(qPrintable(QLatin1String(name) + QLatin1String(" encrypt")))
            << kNoPriorInit << none << none << v.type << v.key << v.iv << CipherError::None << false
            << v.plain << CipherError::None << v.cipher;
        QTest::newRow(qPrintable(QLatin1String(name) + QLatin1String(" decrypt")))
            << kNoPriorInit << none << none << v.type << v.key << v.iv << CipherError::None << true
            << v.cipher << CipherError::None << v.plain;
    };
    // Decrypting chosen last blocks: only the last byte p counts, p must be
    // neither 0 nor the ciphertext length or more.
    const auto rawRow = [&](const char* name, const char* vectorName, int code, int kept = 0) {
        // The argument kept is the ciphertext length minus p, and the result must be that many
        // leading bytes of the vector's plain text. It stays 0 for rows that fail, where it is not
        // looked at.
        const CipherVector v = vec(vectorName);
        QTest::newRow(name) << kNoPriorInit << none << none << v.type << v.key << v.iv
                            << CipherError::None << true << v.cipher << CipherError(code)
                            << v.plain.left(kept);
    };
    // Valid keys, IVs and ciphertexts, so that a row below can spoil one argument and leave the
    // others good.
    const CipherVector aes = vec("aes128-15");
    const CipherVector aes24 = vec("aes192-5");
    const CipherVector tdes = vec("tdes-7");
    const CipherVector rc4 = vec("rc4-16");
    const QByteArray body = QByteArrayLiteral("message body");

    // --- AES key and IV sizes --------------------------------------------------
    katRows("aes key 16, 15 bytes give 16", "aes128-15");
    katRows("aes key 16, 16 bytes give 32", "aes128-16");
    katRows("aes key 24", "aes192-5");
    katRows("aes key 32", "aes256-31");
    katRows("aes iv 1", "aes128-iv1");
    katRows("aes iv 8", "aes128-iv8");
    katRows("aes iv 8 zero filled to 16", "aes128-iv8-zero-filled");
    // An empty AES key gives 3, the same code as a bad IV, while a key that has bytes but not 16,
    // 24 or 32 of them gives 4.
    row("aes key 0", 1, none, aes.iv, false, body, 3);
    row("aes key 0 decrypt", 1, none, aes.iv, true, aes.cipher, 3);
    row("aes key 15", 1, bytes(15), aes.iv, false, body, 4);
    row("aes key 17", 1, bytes(17), aes.iv, false, body, 4);
    // 20 lies between two valid sizes, so a key that was cut to 16 or filled up to 24 would show
    // here.
    row("aes key 20 encrypt", 1, bytes(20), aes.iv, false, body, 4);
    row("aes key 20 decrypt", 1, bytes(20), aes.iv, true, aes.cipher, 4);
    row("aes key 33", 1, bytes(33), aes.iv, true, aes.cipher, 4);
    row("aes key 1 MiB", 1, bytes(1 << 20), aes.iv, false, body, 4);
    row("aes iv 0", 1, aes.key, none, false, body, 3);
    row("aes iv 0 decrypt", 1, aes.key, none, true, aes.cipher, 3);
    row("aes iv 17", 1, aes.key, bytes(17, 'i'), false, body, 3);
    row("aes iv 17 decrypt", 1, aes.key, bytes(17, 'i'), true, aes.cipher, 3);
    // Rows with two bad arguments pin the order of the checks: the IV (3) comes before the key
    // size (4), and both come before empty input (5).
    row("aes iv checked before key size", 1, bytes(20), bytes(17, 'i'), false, body, 3);
    row("aes key size checked before input", 1, bytes(20), aes.iv, false, none, 4);
    row("aes iv checked before input", 1, aes.key, none, true, none, 3);
    // --- triple-DES key and IV sizes -------------------------------------------
    katRows("3des key 24 iv 8", "tdes-7");
    katRows("3des 8 bytes give 16", "tdes-8");
    // Triple-DES reports every wrong key size as 3, never as 4. A 16-byte key is refused and not
    // extended to 24 bytes.
    row("3des key 16", 3, bytes(16), tdes.iv, false, body, 3);
    row("3des key 16 decrypt", 3, bytes(16), tdes.iv, true, tdes.cipher, 3);
    row("3des key 0", 3, none, tdes.iv, false, body, 3);
    row("3des key 23", 3, bytes(23), tdes.iv, false, body, 3);
    row("3des key 25", 3, bytes(25), tdes.iv, true, tdes.cipher, 3);
    row("3des iv 0", 3, tdes.key, none, false, body, 3);
    // Unlike AES, triple-DES does not fill up a short IV: it must have exactly 8 bytes.
    row("3des iv 7", 3, tdes.key, bytes(7, 'i'), false, body, 3);
    row("3des iv 9", 3, tdes.key, bytes(9, 'i'), true, tdes.cipher, 3);
    row("3des iv 16", 3, tdes.key, bytes(16, 'i'), false, body, 3);
    row("3des key checked before input", 3, bytes(16), tdes.iv, false, none, 3);
    // --- RC4 key sizes; the IV is not used -------------------------------------
    katRows("rc4 key 16", "rc4-16");
    katRows("rc4 key 5", "rc4-40bit");
    katRows("rc4 key 3", "rc4-key");
    // The expected bytes come from the reference RC4, which the other cipher test checks against
    // the stored vectors.
    row("rc4 key 1", 2, QByteArrayLiteral("\x5a"), none, false, body, 0,
        cloud_notify::test::referenceRc4(QByteArrayLiteral("\x5a"), body));
    // 100 bytes would be refused as an IV by both block ciphers; here the result must equal the
    // vector's.
    row("rc4 iv ignored", 2, rc4.key, bytes(100, 'i'), false, rc4.plain, 0, rc4.cipher);
    row("rc4 iv ignored decrypt", 2, rc4.key, bytes(3, 'i'), true, rc4.cipher, 0, rc4.plain);
    row("rc4 key 0", 2, none, none, false, body, 3);
    row("rc4 key 0 decrypt", 2, none, bytes(16, 'i'), true, body, 3);
    row("rc4 key checked before input", 2, none, none, false, none, 3);
    // --- empty input -----------------------------------------------------------
    row("aes encrypt empty", 1, aes.key, aes.iv, false, none, 5);
    // An empty ciphertext is a multiple of the block size, yet it gives 5 and not 7, since there
    // is no last byte to judge.
    row("aes decrypt empty", 1, aes.key, aes.iv, true, none, 5);
    row("3des encrypt empty", 3, tdes.key, tdes.iv, false, none, 5);
    row("3des decrypt empty", 3, tdes.key, tdes.iv, true, none, 5);
    row("rc4 encrypt empty", 2, rc4.key, none, false, none, 5);
    row("rc4 decrypt empty", 2, rc4.key, none, true, none, 5);
    // --- padding on decrypt ----------------------------------------------------
    rawRow("aes last byte 0", "aes-last0", 7);
    rawRow("aes last byte 32 of 32", "aes-last32", 7);
    rawRow("aes last byte 33 of 32", "aes-last33", 7);
    rawRow("aes last byte 255 of 32", "aes-last255", 7);
    // A whole block of padding would stand for an empty message. It is refused because nothing
    // would remain, which matches encrypt() refusing empty input.
    rawRow("aes last byte 16 of 16", "aes-one-block-last16", 7);
    // A p larger than the block size is accepted as long as something remains: 32 - 20 = 12 bytes
    // are kept, so the padding reaches into the first block.
    rawRow("aes last byte 20 of 32 keeps 12", "aes-last20", 0, 12);
    rawRow("aes last byte 31 of 32 keeps 1", "aes-last31", 0, 1);
    rawRow("aes last byte 15 of 16 keeps 1", "aes-one-block-last15", 0, 1);
    // The last byte 3 removes three bytes whatever the two before it hold, and 32 - 3 = 29 remain.
    rawRow("aes other padding bytes unchecked", "aes-last3-mixed", 0, 29);
    // 17 blocks are 272 bytes, the shortest AES ciphertext from which 255 can be taken with
    // something left over: 272 - 255 = 17.
    rawRow("aes last byte 255 of 272 keeps 17", "aes-17-blocks-last255", 0, 17);
    rawRow("3des last byte 0", "tdes-last0", 7);
    rawRow("3des last byte 8 of 8", "tdes-one-block-last8", 7);
    rawRow("3des last byte 16 of 16", "tdes-last16", 7);
    rawRow("3des last byte 9 of 16 keeps 7", "tdes-last9", 0, 7);
    rawRow("3des last byte 20 of 32 keeps 12", "tdes-last20", 0, 12);
    // --- ciphertext that is not whole blocks -----------------------------------
    const CipherVector aes32 = vec("aes128-16");
    // Both ciphertexts are two blocks long, 32 bytes for AES and 16 for triple-DES, so left() can
    // cut inside the first block or the second.
    const CipherVector tdes16 = vec("tdes-8");
    row("aes decrypt 1 byte", 1, aes32.key, aes32.iv, true, aes32.cipher.left(1), 7);
    row("aes decrypt 15 bytes", 1, aes32.key, aes32.iv, true, aes32.cipher.left(15), 7);
    row("aes decrypt 17 bytes", 1, aes32.key, aes32.iv, true, aes32.cipher.left(17), 7);
    row("aes decrypt 31 bytes", 1, aes32.key, aes32.iv, true, aes32.cipher.left(31), 7);
    // Appending one byte to the 32 tests a length above whole blocks, which must fail like the cut
    // ones and not be rounded down.
    row("aes decrypt 33 bytes", 1, aes32.key, aes32.iv, true, aes32.cipher + 'x', 7);
    row("3des decrypt 4 bytes", 3, tdes16.key, tdes16.iv, true, tdes16.cipher.left(4), 7);
    row("3des decrypt 7 bytes", 3, tdes16.key, tdes16.iv, true, tdes16.cipher.left(7), 7);
    row("3des decrypt 9 bytes", 3, tdes16.key, tdes16.iv, true, tdes16.cipher.left(9), 7);
    row("3des decrypt 15 bytes", 3, tdes16.key, tdes16.iv, true, tdes16.cipher.left(15), 7);
    // --- selecting and switching the algorithm ---------------------------------
    const auto switchRow =
        [&](const char* name, int priorType, const QByteArray& priorKey, const QByteArray& priorIv,
            int type, const QByteArray& key, const QByteArray& iv, int initCode, bool decrypting,
            const QByteArray& input, int code, const QByteArray& expected = QByteArray()) {
            QTest::newRow(name) << priorType << priorKey << priorIv << type << key << iv
                                << CipherError(initCode) << decrypting << input << CipherError(code)
                                << expected;
        };
    // The neighbours of the valid range 1 to 3, a negative number and large ones. init() answers
    // 6, and the operation after it answers 2 because no algorithm is selected.
    for (const int type : {0, 4, -1, 99, INT_MAX}) {
        const QByteArray name = "type " + QByteArray::number(type);
        switchRow(QByteArray(name + " encrypt").constData(), kNoPriorInit, none, none, type,
                  aes.key, aes.iv, 6, false, aes.plain, 2);
        switchRow(QByteArray(name + " decrypt").constData(), kNoPriorInit, none, none, type,
                  aes.key, aes.iv, 6, true, aes.cipher, 2);
    }
    // A failed init must drop the earlier cipher. If AES stayed selected, this row would encrypt
    // with code 0 where 2 is expected.
    switchRow("aes then type 4 encrypt", 1, aes.key, aes.iv, 4, aes.key, aes.iv, 6, false,
              aes.plain, 2);
    switchRow("aes then type 0 decrypt", 1, aes.key, aes.iv, 0, aes.key, aes.iv, 6, true,
              aes.cipher, 2);
    // The reverse case: a failed init does not stand in the way of the next valid one.
    switchRow("type 4 then 3des", 4, tdes.key, tdes.iv, 3, tdes.key, tdes.iv, 0, false, tdes.plain,
              0, tdes.cipher);
    // RC4 is given an AES IV here and ignores it. Output other than the vector's would mean that
    // the old key or cipher was still in use.
    switchRow("aes then rc4 uses the new key", 1, aes.key, aes.iv, 2, rc4.key, aes.iv, 0, false,
              rc4.plain, 0, rc4.cipher);
    switchRow("rc4 then aes", 2, rc4.key, none, 1, aes24.key, aes24.iv, 0, true, aes24.cipher, 0,
              aes24.plain);
    switchRow("3des then aes", 3, tdes.key, tdes.iv, 1, aes.key, aes.iv, 0, true, aes.cipher, 0,
              aes.plain);
    switchRow("aes then aes with new key", 1, aes.key, aes.iv, 1, aes24.key, aes24.iv, 0, false,
              aes24.plain, 0, aes24.cipher);
    // The 16-byte key is fine for AES but not for triple-DES. The switch itself succeeds and only
    // the operation reports 3.
    switchRow("aes then 3des with an aes key", 1, aes.key, aes.iv, 3, aes.key, aes.iv, 0, false,
              body, 3);
}

void tst_KCloudChannelEncrypt::cases()
{
    QFETCH(int, priorType);
    QFETCH(QByteArray, priorKey);
    QFETCH(QByteArray, priorIv);
    QFETCH(int, type);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(CipherError, initCode);
    QFETCH(bool, decrypting);
    QFETCH(QByteArray, input);
    QFETCH(CipherError, code);
    QFETCH(QByteArray, expected);

    LogCapture capture;
    auto& channel = KCloudChannelEncrypt::instance();
    // Both passes below go through this, so the output and the in-place check always use the same
    // direction.
    const auto run = [&](const QByteArray& in, QByteArray& out) {
        return decrypting ? channel.decrypt(in, out) : channel.encrypt(in, out);
    };
    if (priorType != kNoPriorInit) {
        // The result is not checked, because the "type 4 then 3des" row is meant to fail at this
        // point.
        channel.init(priorType, priorKey, priorIv);
    }
    QCOMPARE(channel.init(type, key, iv), initCode);

    QByteArray output = kUntouched;
    QCOMPARE(run(input, output), code);
    // On failure the marker text has to come back unchanged; on success it must be fully replaced
    // by the expected bytes, not appended to.
    QCOMPARE(output.toHex(), (code == CipherError::None ? expected : kUntouched).toHex());

    // The same again, in place: nothing was kept from the first call, and a
    // failure leaves the input alone.
    QByteArray buffer = input;
    QCOMPARE(run(buffer, buffer), code);
    QCOMPARE(buffer, code == CipherError::None ? expected : input);

    // The earlier key and IV are searched for too, since switching algorithms could log the old
    // ones.
    const QString leak = leakIn(capture.messages(), {key, iv, priorKey, priorIv});
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
    if (initCode == CipherError::UnknownType) {
        QVERIFY(capture.contains(kInitFailedText + QString::number(type)));
    }
    if (code == CipherError::NoAlgorithm) {
        QVERIFY(capture.contains(kNullText));
    }
}

void tst_KCloudChannelEncrypt::singleInstance()
{
    QCOMPARE(&KCloudChannelEncrypt::instance(), &KCloudChannelEncrypt::instance());
    // The one instance is what both channels share: an init seen through one
    // reference is in force for every other.
    const CipherVector v = vec("tdes-9");
    QCOMPARE(KCloudChannelEncrypt::instance().init(v.type, v.key, v.iv), CipherError::None);
    QByteArray out;
    QCOMPARE(KCloudChannelEncrypt::instance().encrypt(v.plain, out), CipherError::None);
    QCOMPARE(out, v.cipher);
}

void tst_KCloudChannelEncrypt::logsNoKeyMaterial()
{
    LogCapture capture;
    auto& channel = KCloudChannelEncrypt::instance();
    // Both are 16 readable characters, so they would be easy to find in a line. That length suits
    // AES and RC4 but is too short for a triple-DES key, which makes the calls for type 3 fail
    // below.
    const QByteArray key = QByteArrayLiteral("SecretKey-16byte");
    const QByteArray iv = QByteArrayLiteral("SecretIv-16bytes");
    QByteArray out;
    // This call and the next write the only two lines expected in the whole test.
    QCOMPARE(channel.init(7, key, iv), CipherError::UnknownType);
    QCOMPARE(channel.encrypt(QByteArrayLiteral("body"), out), CipherError::NoAlgorithm);
    for (const int type : {1, 2, 3}) {
        // Succeeds for type 3 as well, although the key does not fit, because init() does not
        // judge sizes.
        QCOMPARE(channel.init(type, key, iv), CipherError::None);
        channel.encrypt(QByteArrayLiteral("body"), out);
        // 24 bytes are three triple-DES blocks but one and a half AES blocks, and the 5 bytes
        // below are whole blocks for neither. The results are ignored; the aim is to pass through
        // many outcomes.
        channel.decrypt(QByteArray(24, 'c'), out);
        channel.decrypt(QByteArray(5, 'c'), out);
        channel.encrypt(QByteArray(), out);
    }
    const QStringList lines = capture.messages();
    // Still two lines after three successful inits and twelve operations: neither a successful
    // init nor an operation with an algorithm selected logs anything, even when it fails.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(0).endsWith(QStringLiteral("[m_encrypt init failed.type=7]")));
    QVERIFY(lines.at(1).endsWith(QStringLiteral("[m_encrypt is nullptr.]")));
    const QString leak = leakIn(lines, {key, iv});
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
}

CLOUDNOTIFY_TEST_MAIN(tst_KCloudChannelEncrypt)
#include "tst_kcloudchannelencrypt.moc"
