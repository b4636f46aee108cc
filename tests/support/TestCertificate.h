#pragma once
// A self-signed certificate for 127.0.0.1 and its key, made with openssl in
// the program's "cert" folder, where it reads them when its web API speaks
// HTTPS.

#include "HttpClient.h"
#include "WendaraProcess.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

// The certificate's path as the test sees it (for curl's --cacert), or ""
// with the reason in `why`.
inline std::string make_test_certificate(const WendaraProcess& p, std::string& why)
{
    const std::string folder = p.etc() / "cert";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = folder + ": " + std::strerror(errno);
        return {};
    }
    const ProgramResult made = run_program(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         folder + "/server.key.pem", "-out", folder + "/server.pem"});
    if (made.exit_code != 0) {
        why = "openssl: " + made.err;
        return {};
    }
    return folder + "/server.pem";
}

}  // namespace testsupport
