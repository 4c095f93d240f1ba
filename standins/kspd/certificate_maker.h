// A CA and a server and client certificate pair for a test plant, made
// with OpenSSL: <folder>/ca.pem, ca.key, server.pem, server.key,
// client.pem, client.key (keys mode 0600). The server certificate names
// localhost, 127.0.0.1, ::1, this computer and every host given.
#pragma once
#include <string>
#include <vector>

namespace kspd {

// 0, or -1 with `error`.
int make_test_certificates(const std::string& folder, const std::vector<std::string>& hosts, int days,
                           std::string* error);

}  // namespace kspd
