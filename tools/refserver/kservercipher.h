// SPDX-License-Identifier: Apache-2.0
#pragma once

// The server's own copy of the channel cipher: the algorithm of a CipherSpec
// with its key and IV, independent of the client's process-wide instance (a
// test runs both in one process).

#include "tools/refserver/cipherspec.h"

#include <QByteArray>

#include <memory>

namespace cloud_notify::KEncrypt {
class ICloudChannelEncrypt;
}

namespace cloud_notify::refserver {

class KServerCipher
{
public:
    KServerCipher();
    explicit KServerCipher(const CipherSpec& spec);
    ~KServerCipher();

    // True when the parameters named one of the three algorithms.
    bool isValid() const { return bool(m_impl); }
    CipherSpec spec() const { return m_spec; }

    // The algorithm's result code (0 on success); 2 without an algorithm.
    int encrypt(const QByteArray& input, QByteArray& output) const;
    int decrypt(const QByteArray& input, QByteArray& output) const;

private:
    CipherSpec m_spec;
    std::shared_ptr<KEncrypt::ICloudChannelEncrypt> m_impl;
};

} // namespace cloud_notify::refserver
