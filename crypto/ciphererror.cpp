// SPDX-License-Identifier: Apache-2.0
#include "crypto/ciphererror.h"

namespace cloud_notify {
namespace KEncrypt {

QString reportText(CipherError error)
{
    return QString::number(int(error));
}

} // namespace KEncrypt
} // namespace cloud_notify
