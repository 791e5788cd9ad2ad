// SPDX-License-Identifier: Apache-2.0
#include "crypto/icloudchannelencrypt.h"

namespace cloud_notify::KEncrypt {

ICloudChannelEncrypt::~ICloudChannelEncrypt() = default;

} // namespace cloud_notify::KEncrypt
