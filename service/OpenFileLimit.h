#pragma once

#include <QString>

namespace TVL {

// Every application connection holds a descriptor, and the default soft limit (1024 on most
// systems) would run out long before memory or the hard limit does.
class OpenFileLimit
{
public:
    // Raises the soft limit on open files to the hard limit. Returns an empty text, or what
    // went wrong.
    static QString raise();
};

} // namespace TVL
