// SPDX-License-Identifier: Apache-2.0
// Fuzzes the channel cipher with a fuzzer-chosen algorithm, key, IV and body.
//
// Input: byte 0 picks the type (value mod 5: 0 and 4 select nothing), byte 1
// the key length, byte 2 the IV length; key, IV and body follow. The body is
// decrypted and encrypted through the process-wide cipher and through a fresh
// algorithm object; results must agree with each other and with the rules:
// the codes the sizes call for, untouched output on failure, sizes of the
// results, and round trips where the result permits one.
#include "crypto/icloudchannelencrypt.h"
#include "crypto/kcloudchannelencrypt.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

using cloud_notify::KEncrypt::ICloudChannelEncrypt;
using cloud_notify::KEncrypt::KCloudChannelEncrypt;

namespace {

const QByteArray kUntouched = QByteArrayLiteral("untouched");

[[noreturn]] void fail(const char* what, int code)
{
    std::fprintf(stderr, "channel cipher: %s (code %d)\n", what, code);
    std::abort();
}

void check(bool condition, const char* what, int code = 0)
{
    if (!condition) {
        fail(what, code);
    }
}

// The code the key, IV and input sizes call for, or -1 when they are usable.
int sizeCode(int type, int keySize, int ivSize, int inputSize)
{
    switch (type) {
    case 1:
        if (keySize == 0 || ivSize == 0 || ivSize > 16) {
            return 3;
        }
        if (keySize != 16 && keySize != 24 && keySize != 32) {
            return 4;
        }
        break;
    case 2:
        if (keySize == 0) {
            return 3;
        }
        break;
    case 3:
        if (keySize != 24 || ivSize != 8) {
            return 3;
        }
        break;
    default:
        return 2;
    }
    return inputSize == 0 ? 5 : -1;
}

QByteArray rc4(const QByteArray& key, const QByteArray& data)
{
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) {
        s[i] = static_cast<unsigned char>(i);
    }
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key.at(i % key.size()))) & 0xff;
        std::swap(s[i], s[j]);
    }
    QByteArray out(data.size(), '\0');
    for (int k = 0, x = 0, y = 0; k < data.size(); ++k) {
        x = (x + 1) & 0xff;
        y = (y + s[x]) & 0xff;
        std::swap(s[x], s[y]);
        out[k] = static_cast<char>(data.at(k) ^ s[(s[x] + s[y]) & 0xff]);
    }
    return out;
}

void checkDecrypt(int type, const QByteArray& key, const QByteArray& iv, const QByteArray& body)
{
    auto& channel = KCloudChannelEncrypt::instance();
    QByteArray out = kUntouched;
    const int code = int(channel.decrypt(body, out));
    const auto direct = KCloudChannelEncrypt::createAlgorithm(type);
    QByteArray directOut = kUntouched;
    const int directCode = direct ? int(direct->decrypt(body, key, iv, directOut)) : 2;
    check(code == directCode && out == directOut, "facade and algorithm disagree", code);

    const int expected = sizeCode(type, key.size(), iv.size(), body.size());
    if (expected >= 0) {
        check(code == expected, "unexpected decrypt code", code);
        check(out == kUntouched, "output changed on failure", code);
        return;
    }
    if (type == 2) {
        check(code == 0, "rc4 decrypt failed", code);
        check(out == rc4(key, body), "rc4 differs from the reference", code);
        return;
    }
    const int block = type == 1 ? 16 : 8;
    if (code != 0) {
        check(code == 7, "unexpected decrypt code", code);
        check(out == kUntouched, "output changed on failure", code);
        return;
    }
    check(body.size() % block == 0, "decrypted a partial block", code);
    check(out.size() < body.size(), "decrypt kept the whole input", code);
    // What came out encrypts and decrypts back to itself (an empty result has
    // nothing to encrypt).
    if (!out.isEmpty()) {
        QByteArray again;
        check(int(channel.encrypt(out, again)) == 0, "re-encrypt failed");
        QByteArray back;
        check(int(channel.decrypt(again, back)) == 0 && back == out, "re-encrypt round trip broke");
    }
}

void checkEncrypt(int type, const QByteArray& key, const QByteArray& iv, const QByteArray& body)
{
    auto& channel = KCloudChannelEncrypt::instance();
    QByteArray out = kUntouched;
    const int code = int(channel.encrypt(body, out));
    const int expected = sizeCode(type, key.size(), iv.size(), body.size());
    if (expected >= 0) {
        check(code == expected, "unexpected encrypt code", code);
        check(out == kUntouched, "output changed on failure", code);
        return;
    }
    check(code == 0, "encrypt failed", code);
    const int block = type == 1 ? 16 : type == 3 ? 8 : 1;
    const int size = block == 1 ? body.size() : body.size() + block - body.size() % block;
    check(out.size() == size, "wrong ciphertext size", out.size());
    QByteArray back;
    check(int(channel.decrypt(out, back)) == 0 && back == body, "round trip broke");
    QByteArray again = body;
    check(int(channel.encrypt(again, again)) == 0 && again == out, "in-place encrypt differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const int type = data[0] % 5;
    size_t keySize = data[1];
    size_t ivSize = data[2];
    size_t offset = 3;
    keySize = keySize < size - offset ? keySize : size - offset;
    const QByteArray key(reinterpret_cast<const char*>(data + offset), int(keySize));
    offset += keySize;
    ivSize = ivSize < size - offset ? ivSize : size - offset;
    const QByteArray iv(reinterpret_cast<const char*>(data + offset), int(ivSize));
    offset += ivSize;
    const QByteArray body(reinterpret_cast<const char*>(data + offset), int(size - offset));

    const int initCode = int(KCloudChannelEncrypt::instance().init(type, key, iv));
    check(initCode == (type >= 1 && type <= 3 ? 0 : 6), "unexpected init code", initCode);
    checkDecrypt(type, key, iv, body);
    checkEncrypt(type, key, iv, body);
    return 0;
}
