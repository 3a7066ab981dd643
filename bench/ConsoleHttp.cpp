/*
 * Speaks just enough HTTP/1.1 over a blocking loopback socket to send one request and read its
 * answer. request() opens a connection, sends everything in one call, and receives until the
 * headers and the number of body bytes they announce are in; login() builds on it and turns the
 * answer's cookie into the text later requests send back.
 */
#include "ConsoleHttp.h"

#include "BenchClock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace Bench {

ConsoleHttp::Reply ConsoleHttp::request(uint16_t port, const std::string &method,
    const std::string &path, const std::string &extraHeaders, const std::string &body,
    double timeoutSeconds)
{
    Reply reply;
    const int64_t start = nowNs();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    // Whole seconds only, and the limit applies to each recv(), not to the exchange.
    timeval timeout { long(timeoutSeconds), 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n"
        + body;
    std::string received;
    size_t end = std::string::npos;
    size_t length = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size())) {
        char buffer[65536];
        for (;;) {
            // Runs once, when the blank line has arrived. From "HTTP/1.1 200 OK" atoi reads 200,
            // starting after the first space.
            if (end == std::string::npos
                && (end = received.find("\r\n\r\n")) != std::string::npos) {
                reply.headers = received.substr(0, end);
                const size_t space = reply.headers.find(' ');
                reply.status
                    = space == std::string::npos ? 0 : std::atoi(reply.headers.c_str() + space + 1);
                for (size_t line = 0; line != std::string::npos;) {
                    const size_t next = reply.headers.find("\r\n", line);
                    const std::string header = reply.headers.substr(line, next - line);
                    if (::strncasecmp(header.c_str(), "Content-Length:", 15) == 0)
                        length = std::strtoul(header.c_str() + 15, nullptr, 10);
                    line = next == std::string::npos ? next : next + 2;
                }
            }
            // Counting bytes ends the read even if the server keeps the connection open: 120 bytes
            // of headers and a length of 30 make 154. Without a Content-Length the body is taken
            // as empty.
            if (end != std::string::npos && received.size() >= end + 4 + length)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Closed, timed out or failed before the end: a status already parsed is
                // withdrawn, so 0 marks every incomplete answer.
                reply.status = 0;
                break;
            }
            received.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    if (end != std::string::npos && reply.status != 0)
        reply.body = received.substr(end + 4, length);
    reply.seconds = seconds(nowNs() - start);
    return reply;
}

std::string ConsoleHttp::login(uint16_t port, const std::string &token)
{
    const Reply reply = request(port, "POST", "/api/login", "Content-Type: application/json\r\n",
        "{\"token\":\"" + token + "\"}");
    if (reply.status != 200)
        return {};
    const size_t at = reply.headers.find("tvl_session=");
    if (at == std::string::npos)
        return {};
    // Cuts before the attributes, so "tvl_session=ab; Path=/" yields "tvl_session=ab", ready to
    // follow "Cookie: ".
    return reply.headers.substr(at, reply.headers.find_first_of(";\r", at) - at);
}

} // namespace Bench
