#pragma once

#include <QByteArray>
#include <QList>

#include <utility>

namespace TVL {

// The headers every answer of the service's HTTP endpoints carries: nothing it serves may run
// inside another site's frame, load from elsewhere, be read as another type than it says, or
// tell another site where the reader came from.
struct HttpSecurityHeaders
{
    using Header = std::pair<QByteArray, QByteArray>;
    static const QList<Header> &all();
    // The same as lines of a response head, each ending in CRLF.
    static QByteArray text();
};

} // namespace TVL
