/*
 * Anchors the cipher interface's virtual destructor in one translation unit.
 */
#include "crypto/icloudchannelencrypt.h"

namespace cloud_notify::KEncrypt {

ICloudChannelEncrypt::~ICloudChannelEncrypt() = default;

} // namespace cloud_notify::KEncrypt
