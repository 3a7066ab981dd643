#pragma once

#include <QString>
#include <QStringList>

namespace TVL {

// --check-config's look at a PostgreSQL store: the choices in the connection text that put the
// password at risk, then one connection that says what the server is and whether the service
// could start on it, changing nothing.
class StoreCheck
{
public:
    // The lines that describe the store named by connection (a text the configuration took),
    // each ending in a newline; what would stop the service, or endanger the password, goes
    // into errors, one sentence each.
    static QString postgresql(const QString &connection, QStringList &errors);
};

} // namespace TVL
