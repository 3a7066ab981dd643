/*
 * Keeps one fixed list of response headers and renders it as lines; the blank line that ends a
 * head is left to the caller.
 */
#include "http/HttpSecurityHeaders.h"

namespace TVL {

const QList<HttpSecurityHeaders::Header> &HttpSecurityHeaders::all()
{
    static const QList<Header> headers {
        { "Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'" },
        { "X-Content-Type-Options", "nosniff" },
        { "Referrer-Policy", "no-referrer" },
    };
    return headers;
}

QByteArray HttpSecurityHeaders::text()
{
    QByteArray lines;
    for (const auto &[name, value] : all())
        lines += name + ": " + value + "\r\n";
    return lines;
}

} // namespace TVL
