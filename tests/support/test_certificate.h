#pragma once
// A self-signed certificate made in the test itself (no openssl command needed), for servers
// that tests start with TLS.

#include <filesystem>

#include "util/error.h"

namespace msup::testing {

// Writes a self-signed certificate for "localhost" (an RSA key, valid for a day, with the serial
// number `serial`) to `cert`, and its private key to `key`, both PEM.
Result<> WriteSelfSignedCertificate(const std::filesystem::path& cert,
                                    const std::filesystem::path& key, long serial = 1);

}  // namespace msup::testing
