#pragma once
// Bare AP message texts for the tests of the AP port's reading, routing and
// bounds: the members that route a message to a domain and nothing of an
// AP's state (what a real AP sends is ApSimulator's ApSpec).

#include <cstddef>
#include <string>

namespace testsupport {

// {"service":"rrm","cmd":cmd,"version":"2.4","domain":domain} with `extra`
// (members, each with its leading comma) at its end.
inline std::string ap_message(const std::string& domain, const std::string& cmd,
                              const std::string& extra = "")
{
    return R"({"service":"rrm","cmd":")" + cmd + R"(","version":"2.4","domain":")" + domain + "\"" +
           extra + "}";
}

// Such a message of `size` bytes: the rest is one string member.
inline std::string sized_ap_message(const std::string& domain, const std::string& cmd,
                                    size_t size)
{
    const std::string head = ap_message(domain, cmd, R"(,"blob":")");
    return head + std::string(size - head.size() - 2, 'b') + "\"}";
}

}  // namespace testsupport
