// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief Request signing and reply decryption for the intranet login service.
 */

#include "host/hostglobal.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace nvolite {

/// Signs a request for the intranet login service. Inputs: the signing base URL,
/// the path, the query text, the method and the body. On success fills the
/// algorithm name, the two parameter headers and the body to send.
///
/// The default signer computes HMAC-SHA256 over method, path, query and body
/// with the key stored as "nvolite/signKey" in KCommonSettings, and answers
/// false when no key is stored.
VVHOST_EXPORT bool calcEncryptionInfo(const QByteArray& base, const QByteArray& path,
                                      const QByteArray& query, const QByteArray& method,
                                      const QByteArray& body, QString& algorithm,
                                      QByteArray& encryptionParameters, QByteArray& apiParameters,
                                      QByteArray& newBody);

/// Decrypts a signed reply body. The default returns the body as it is.
VVHOST_EXPORT QByteArray decryptData(const QByteArray& data);

/// A signer, with the arguments and result of calcEncryptionInfo().
using Signer = std::function<bool(
    const QByteArray& base, const QByteArray& path, const QByteArray& query,
    const QByteArray& method, const QByteArray& body, QString& algorithm,
    QByteArray& encryptionParameters, QByteArray& apiParameters, QByteArray& newBody)>;
/// A decryptor, with the argument and result of decryptData().
using Decryptor = std::function<QByteArray(const QByteArray& data)>;
/// Replaces the default signer; an empty function restores it.
VVHOST_EXPORT void setSigner(Signer signer);
/// Replaces the default decryptor; an empty function restores it.
VVHOST_EXPORT void setDecryptor(Decryptor decryptor);

} // namespace nvolite
