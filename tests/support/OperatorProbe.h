#pragma once
// What an operator waits for the domain list {"rrm":{}} while the server is
// under load, over the TCP API or the web API: from the connect to the whole
// answer, in milliseconds, or the whole timeout when the answer does not
// bring the list by then. The benchmarks' probes of the management APIs.

#include "HttpClient.h"
#include "Percentile.h"
#include "WendaraProcess.h"

#include <chrono>
#include <string>

namespace testsupport {

inline constexpr const char* kDomainListRequest = R"({"rrm":{}})";

// Over the TCP API, from 127.0.0.1.
inline double tcp_domains_ms(int cli_port, std::chrono::milliseconds timeout)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = tcp_exchange(cli_port, kDomainListRequest, timeout);
    return reply.find("\"domains\"") != std::string::npos ? ms_since(start)
                                                          : static_cast<double>(timeout.count());
}

// Over the web API, one HTTP/1.1 request on a new connection from `source`
// ("": the kernel's choice); `status`, when given, gets the answer's
// status.
inline double http_domains_ms(int api_port, const std::string& source,
                              std::chrono::milliseconds timeout, int* status = nullptr)
{
    const std::string body = kDomainListRequest;
    const auto start = std::chrono::steady_clock::now();
    HttpConnection c(api_port, source);
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    const HttpResponse reply = c.read_response(timeout);
    if (status != nullptr)
        *status = reply.status;
    return reply.status == 200 && reply.body.find("\"domains\"") != std::string::npos
               ? ms_since(start)
               : static_cast<double>(timeout.count());
}

}  // namespace testsupport
