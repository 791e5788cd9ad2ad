// SPDX-License-Identifier: Apache-2.0
// The three channel ciphers behind their common interface: known answers from
// the openssl command line, round trips, independence of calls, threads.
#include "ciphervectors.h"
#include "testmain.h"

#include "crypto/icloudchannelencrypt.h"
#include "crypto/kcloudchannelencrypt.h"

#include <openssl/err.h>

#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using cloud_notify::KEncrypt::CipherError;
using cloud_notify::KEncrypt::ICloudChannelEncrypt;
using cloud_notify::KEncrypt::KCloudChannelEncrypt;
using cloud_notify::test::CipherVector;
using cloud_notify::test::cipherVector;
using cloud_notify::test::cipherVectors;

namespace {

// AES works in 16-byte blocks and triple-DES in 8-byte ones. Everything else maps to 1, which
// roundTrip() reads as a stream cipher whose output is exactly as long as its input.
int blockOf(int type)
{
    return type == 1 ? 16 : type == 3 ? 8 : 1;
}

// The bytes come from the caller's generator, so a fixed seed gives the same keys, IVs and bodies
// on every run. A size of 0 draws nothing and gives an empty array, as for the RC4 rows without an
// IV.
QByteArray randomBytes(QRandomGenerator& random, int size)
{
    QByteArray bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random.bounded(256));
    }
    return bytes;
}

} // namespace

// Qt Test calls the private slots in the order declared and runs a slot once for each row of its
// _data() partner. The cipher tests make their own objects with createAlgorithm() and hand key and
// IV to each call, so they share no state and do not go through the process-wide instance.
class tst_ICloudChannelEncrypt : public QObject
{
    Q_OBJECT
private slots:
    void knownAnswer_data();
    void knownAnswer();
    void callsAreIndependent();
    void roundTrip_data();
    void roundTrip();
    void rc4MatchesReference_data();
    void rc4MatchesReference();
    void tripleDesIgnoresParityBits();
    void largeBody_data();
    void largeBody();
    void concurrentThreads();
    void leavesErrorQueueAlone();
};

void tst_ICloudChannelEncrypt::knownAnswer_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");
    int rows = 0;
    for (const CipherVector& vector : cipherVectors()) {
        // The checks below expect encrypt(plain) to give exactly the stored cipher and
        // decrypt(cipher) the stored plain. Raw entries are held out of that here, in
        // callsAreIndependent() and in concurrentThreads().
        if (vector.kind == QLatin1String("raw")) {
            continue;
        }
        QTest::newRow(qPrintable(vector.name))
            << vector.type << vector.key << vector.iv << vector.plain << vector.cipher;
        ++rows;
    }
    // A vector list that is empty, or holds nothing but raw entries, fails here instead of passing
    // for a tested cipher.
    QVERIFY(rows > 0);
}

void tst_ICloudChannelEncrypt::knownAnswer()
{
    QFETCH(int, type);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    const auto algorithm = KCloudChannelEncrypt::createAlgorithm(type);
    QVERIFY(algorithm);

    QByteArray encrypted;
    QCOMPARE(algorithm->encrypt(plain, key, iv, encrypted), CipherError::None);
    // Compared as hex so that a mismatch prints two digits per byte.
    QCOMPARE(encrypted.toHex(), cipher.toHex());
    // Every message starts from the configured IV (or the start of the key stream).
    QByteArray again;
    QCOMPARE(algorithm->encrypt(plain, key, iv, again), CipherError::None);
    QCOMPARE(again, cipher);

    QByteArray decrypted;
    QCOMPARE(algorithm->decrypt(cipher, key, iv, decrypted), CipherError::None);
    QCOMPARE(decrypted.toHex(), plain.toHex());

    // In place: input and output are the same object.
    QByteArray buffer = plain;
    // Block ciphers grow the buffer while it is also the input: a 16-byte AES body comes back as
    // 32 bytes. Clearing or resizing the output before the input has been read would fail here.
    QCOMPARE(algorithm->encrypt(buffer, key, iv, buffer), CipherError::None);
    QCOMPARE(buffer, cipher);
    QCOMPARE(algorithm->decrypt(buffer, key, iv, buffer), CipherError::None);
    QCOMPARE(buffer, plain);

    if (type == 2) {
        // RC4 has one operation for both directions.
        QByteArray restored;
        // RC4 XORs the data with a key stream, so encrypting the ciphertext with the same key XORs
        // the stream in twice and gives the plain text back.
        QCOMPARE(algorithm->encrypt(cipher, key, iv, restored), CipherError::None);
        QCOMPARE(restored, plain);
    }
}

void tst_ICloudChannelEncrypt::callsAreIndependent()
{
    // All vectors encrypted in file order, then decrypted in reverse order with
    // shared algorithm objects: no call may depend on what ran before it
    // (key, IV, direction, cipher or buffered state).
    const auto aes = KCloudChannelEncrypt::createAlgorithm(1);
    const auto rc4 = KCloudChannelEncrypt::createAlgorithm(2);
    const auto tdes = KCloudChannelEncrypt::createAlgorithm(3);
    // Hands out borrowed pointers; aes, rc4 and tdes own the objects until the test ends. Whatever
    // is neither 1 nor 2 gets triple-DES.
    const auto pick = [&](int type) {
        return type == 1 ? aes.get() : type == 2 ? rc4.get() : tdes.get();
    };
    QList<CipherVector> vectors;
    for (const CipherVector& vector : cipherVectors()) {
        if (vector.kind != QLatin1String("raw")) {
            vectors.append(vector);
        }
    }
    QVERIFY(!vectors.isEmpty());
    for (const CipherVector& vector : qAsConst(vectors)) {
        QByteArray out;
        QCOMPARE(pick(vector.type)->encrypt(vector.plain, vector.key, vector.iv, out),
                 CipherError::None);
        // The loop has no row name to identify a failure, so the message carries the vector's
        // name.
        QVERIFY2(out == vector.cipher, qPrintable(vector.name));
        // A failing call in between leaves nothing behind either.
        QByteArray ignored;
        const CipherError code =
            pick(vector.type)->decrypt(QByteArray(3, 'x'), vector.key, vector.iv, ignored);
        // Three bytes are no whole block for AES or triple-DES, so those report BadPadding. RC4
        // takes input of whatever length and succeeds.
        QCOMPARE(code, vector.type == 2 ? CipherError::None : CipherError::BadPadding);
    }
    for (int i = vectors.size() - 1; i >= 0; --i) {
        const CipherVector& vector = vectors.at(i);
        QByteArray out;
        QCOMPARE(pick(vector.type)->decrypt(vector.cipher, vector.key, vector.iv, out),
                 CipherError::None);
        QVERIFY2(out == vector.plain, qPrintable(vector.name));
    }
}

void tst_ICloudChannelEncrypt::roundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    QTest::newRow("aes-128") << 1 << 16 << 16;
    // AES accepts an IV of 1 to 16 bytes and fills a short one with zeros, so this row and the
    // next use lengths below the block size.
    QTest::newRow("aes-192 iv 3") << 1 << 24 << 3;
    QTest::newRow("aes-256 iv 15") << 1 << 32 << 15;
    QTest::newRow("3des") << 3 << 24 << 8;
    QTest::newRow("rc4 key 1") << 2 << 1 << 0;
    QTest::newRow("rc4 key 16") << 2 << 16 << 0;
    QTest::newRow("rc4 key 256") << 2 << 256 << 0;
    // RC4's key setup reads key byte i modulo the key length for i from 0 to 255. A 1-byte key is
    // therefore repeated 256 times, and of 300 bytes the last 44 have no effect.
    QTest::newRow("rc4 key 300") << 2 << 300 << 0;
}

void tst_ICloudChannelEncrypt::roundTrip()
{
    QFETCH(int, type);
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    const auto algorithm = KCloudChannelEncrypt::createAlgorithm(type);
    // The seed follows from the row, so a row gives the same data even when run alone: "aes-192 iv
    // 3" uses 1000 + 240 + 3 = 1243.
    QRandomGenerator random(quint32(type * 1000 + keySize * 10 + ivSize));
    const int block = blockOf(type);
    QList<int> sizes;
    // Sizes 1 to 49 meet each remainder of both block sizes, up to one byte past three AES blocks.
    // Size 0 is left out because empty input is an error with its own result code.
    for (int size = 1; size <= 3 * 16 + 1; ++size) {
        sizes << size;
    }
    // One below, at and above 256 and 4096, then one past 64 KiB, to cross likely buffer
    // boundaries.
    sizes << 255 << 256 << 257 << 4095 << 4096 << 4097 << 65537;
    for (const int size : qAsConst(sizes)) {
        const QByteArray key = randomBytes(random, keySize);
        const QByteArray iv = randomBytes(random, ivSize);
        const QByteArray plain = randomBytes(random, size);
        QByteArray encrypted;
        QCOMPARE(algorithm->encrypt(plain, key, iv, encrypted), CipherError::None);
        // Padding is always added, a whole block of it when the body already fills its last block.
        // With AES, 15 bytes give 16, 16 give 32, and 17 give 17 + 16 - 1 = 32.
        const int expectedSize = block == 1 ? size : size + block - size % block;
        QCOMPARE(encrypted.size(), expectedSize);
        if (block == 1) {
            // A round trip alone would pass with a wrong key stream too, as long as both
            // directions used the same one. Only the reference shows that the stream is RC4's.
            QCOMPARE(encrypted, cloud_notify::test::referenceRc4(key, plain));
        }
        QByteArray decrypted;
        QCOMPARE(algorithm->decrypt(encrypted, key, iv, decrypted), CipherError::None);
        QCOMPARE(decrypted, plain);
    }
}

void tst_ICloudChannelEncrypt::rc4MatchesReference_data()
{
    // The reference RC4 checked against the published vectors first, so that it
    // can vouch for key lengths the command line cannot produce.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");
    for (const CipherVector& vector : cipherVectors()) {
        // Filtered by type alone, so a raw entry of type 2 would have to match the reference as
        // well.
        if (vector.type == 2) {
            QTest::newRow(qPrintable(vector.name)) << vector.key << vector.plain << vector.cipher;
        }
    }
}

void tst_ICloudChannelEncrypt::rc4MatchesReference()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    // The production cipher does not run here. If this fails, the RC4 comparisons in roundTrip()
    // prove nothing until the reference is right.
    QCOMPARE(cloud_notify::test::referenceRc4(key, plain), cipher);
}

void tst_ICloudChannelEncrypt::tripleDesIgnoresParityBits()
{
    // DES uses 7 bits of each key byte. The key is taken as it is, so flipping
    // the parity bit of every byte changes nothing, and a key whose three parts
    // are equal is accepted (it degenerates to single DES).
    const CipherVector vector = cipherVector(QStringLiteral("tdes-63"));
    // Also catches a missing vector, since a name that is not found comes back with type 0.
    QCOMPARE(vector.type, 3);
    QByteArray flipped = vector.key;
    for (char& byte : flipped) {
        // The parity bit is the lowest one, so 0x6b becomes 0x6a. XOR changes every byte,
        // whichever parity it had.
        byte = static_cast<char>(byte ^ 0x01);
    }
    const auto tdes = KCloudChannelEncrypt::createAlgorithm(3);
    QByteArray out;
    QCOMPARE(tdes->encrypt(vector.plain, flipped, vector.iv, out), CipherError::None);
    QCOMPARE(out, vector.cipher);
}

void tst_ICloudChannelEncrypt::largeBody_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    QTest::newRow("aes") << 1 << 32 << 16;
    QTest::newRow("3des") << 3 << 24 << 8;
    QTest::newRow("rc4") << 2 << 16 << 0;
}

void tst_ICloudChannelEncrypt::largeBody()
{
    QFETCH(int, type);
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    QRandomGenerator random(7);
    const QByteArray key = randomBytes(random, keySize);
    const QByteArray iv = randomBytes(random, ivSize);
    // 3145733 bytes, which leaves 5 over for both block sizes: AES has to add 11 bytes of padding
    // and triple-DES 3.
    const QByteArray plain = randomBytes(random, 3 * 1024 * 1024 + 5);
    const auto algorithm = KCloudChannelEncrypt::createAlgorithm(type);
    QByteArray encrypted;
    QCOMPARE(algorithm->encrypt(plain, key, iv, encrypted), CipherError::None);
    QByteArray decrypted;
    QCOMPARE(algorithm->decrypt(encrypted, key, iv, decrypted), CipherError::None);
    QVERIFY(decrypted == plain);
}

void tst_ICloudChannelEncrypt::concurrentThreads()
{
    // Each thread has its own cipher contexts; the shared cipher table is
    // built once, whichever thread comes first.
    QList<CipherVector> vectors;
    for (const CipherVector& vector : cipherVectors()) {
        if (vector.kind != QLatin1String("raw")) {
            vectors.append(vector);
        }
    }
    QVERIFY(!vectors.isEmpty());
    // Threads only count, and the checks follow on the test's own thread: a failing QCOMPARE
    // returns from the function it stands in, which here would be the lambda and not the test.
    std::atomic<int> mismatches{0};
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The locals are captured by reference because the threads are joined before they go out
        // of scope. The index t goes by value, as the loop changes it while threads run.
        threads.emplace_back([&vectors, &mismatches, &runs, t] {
            const auto aes = KCloudChannelEncrypt::createAlgorithm(1);
            const auto rc4 = KCloudChannelEncrypt::createAlgorithm(2);
            const auto tdes = KCloudChannelEncrypt::createAlgorithm(3);
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < vectors.size(); ++i) {
                    // Each thread starts 7 * t places further on, so that different ciphers and
                    // keys tend to run at the same moment. With 30 vectors, thread 2 would start
                    // at 14 and wrap to 0 at i = 16.
                    const CipherVector& v = vectors.at((i + t * 7) % vectors.size());
                    ICloudChannelEncrypt* c = v.type == 1   ? aes.get()
                                              : v.type == 2 ? rc4.get()
                                                            : tdes.get();
                    QByteArray out;
                    QByteArray back;
                    // The first condition that holds ends the test of this vector, so a vector
                    // adds at most one mismatch per round.
                    if (c->encrypt(v.plain, v.key, v.iv, out) != CipherError::None ||
                        out != v.cipher ||
                        c->decrypt(v.cipher, v.key, v.iv, back) != CipherError::None ||
                        back != v.plain) {
                        ++mismatches;
                    }
                    ++runs;
                }
            }
        });
    }
    // Destroying a thread that is still joinable ends the program, and the lambdas use this
    // function's locals, so every thread is joined before anything is checked.
    for (std::thread& thread : threads) {
        thread.join();
    }
    QCOMPARE(mismatches.load(), 0);
    // Zero mismatches would also be the result if no thread had done any work; the run count rules
    // that out.
    QCOMPARE(runs.load(), 4 * 20 * vectors.size());
}

void tst_ICloudChannelEncrypt::leavesErrorQueueAlone()
{
    // The thread's OpenSSL error queue is shared with TLS sockets: an error
    // queued before the cipher runs stays the last one, and the cipher adds
    // none of its own, with an empty queue or a filled one.
    const CipherVector aes = cipherVector(QStringLiteral("aes128-100"));
    const CipherVector rc4 = cipherVector(QStringLiteral("rc4-300"));
    // Mixes calls that succeed with calls that fail or use other key lengths. The results are
    // ignored because only the error queue is under test.
    const auto run = [&] {
        QByteArray out;
        KCloudChannelEncrypt::createAlgorithm(1)->encrypt(aes.plain, aes.key, aes.iv, out);
        KCloudChannelEncrypt::createAlgorithm(1)->decrypt(aes.cipher, aes.key, aes.iv, out);
        // 17 bytes are one AES block and one byte more, which takes the failing path of decrypt.
        KCloudChannelEncrypt::createAlgorithm(1)->decrypt(aes.cipher.left(17), aes.key, aes.iv,
                                                          out);
        KCloudChannelEncrypt::createAlgorithm(2)->encrypt(rc4.plain, rc4.key, rc4.iv, out);
        KCloudChannelEncrypt::createAlgorithm(2)->encrypt(rc4.plain, rc4.key.left(7), rc4.iv, out);
        KCloudChannelEncrypt::createAlgorithm(3)->encrypt(aes.plain, QByteArray(24, 'k'),
                                                          QByteArray(8, 'i'), out);
    };
    // Errors left on this thread by earlier code would otherwise be blamed on the ciphers.
    ERR_clear_error();
    run();
    QCOMPARE(ERR_peek_error(), 0UL);

    // ERR_LIB_USER is the library number OpenSSL leaves to applications, so this entry cannot be
    // mistaken for one raised by a cipher.
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long queued = ERR_peek_last_error();
    QVERIFY(queued != 0);
    run();
    QCOMPARE(ERR_peek_last_error(), queued);
    // Getting an error removes the oldest entry, while the peek above looked at the newest. Both
    // being the queued one, and the queue then being empty, shows that nothing was added or
    // dropped.
    QCOMPARE(ERR_get_error(), queued);
    QCOMPARE(ERR_get_error(), 0UL);
}

CLOUDNOTIFY_TEST_MAIN(tst_ICloudChannelEncrypt)
#include "tst_icloudchannelencrypt.moc"
