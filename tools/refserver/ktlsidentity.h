// SPDX-License-Identifier: Apache-2.0
#pragma once

// The HTTPS identity of the reference server: a P-256 key and a self-signed
// certificate for 127.0.0.1 and localhost, made at run time. Nothing is stored
// on disk; a client trusts the certificate by adding it to its CA list.

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <memory>

namespace cloud_notify::refserver {

class KTlsIdentity
{
public:
    // One identity per process, made on first use; null when OpenSSL failed
    // (the reason goes to *error when given).
    static std::shared_ptr<const KTlsIdentity> shared(QString* error = nullptr);
    // A fresh identity valid for `days` days from one minute ago.
    static std::shared_ptr<KTlsIdentity> generate(int days, QString* error = nullptr);

    QSslCertificate certificate() const { return m_certificate; }
    QSslKey privateKey() const { return m_key; }
    QByteArray certificatePem() const { return m_certificatePem; }

private:
    KTlsIdentity() = default;

    QSslCertificate m_certificate;
    QSslKey m_key;
    QByteArray m_certificatePem;
};

} // namespace cloud_notify::refserver
