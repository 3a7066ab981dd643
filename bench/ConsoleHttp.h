#pragma once

#include <cstdint>
#include <string>

namespace Bench {

// One HTTP/1.1 request to the console on 127.0.0.1, on a connection of its own, read to the end
// of its answer: what the console's pages ask, timed from connect() to the last byte.
class ConsoleHttp
{
public:
    struct Reply
    {
        // 0 when there was no complete answer.
        int status = 0;
        std::string headers;
        std::string body;
        double seconds = 0;
    };

    // extraHeaders are whole lines, each ending in "\r\n".
    static Reply request(uint16_t port, const std::string &method, const std::string &path,
        const std::string &extraHeaders = {}, const std::string &body = {},
        double timeoutSeconds = 10);
    // Logs in with the token: the "tvl_session=..." of the answer's cookie, empty when refused.
    static std::string login(uint16_t port, const std::string &token);
};

} // namespace Bench
