#pragma once

#include <QString>

namespace TVL {

// Which engine keeps the radios, decided in this one place from a text that names a store:
// tvl.cfg's database key (absent: tvl.db in the data directory, as ever) or an argument of
// --copy-database. A connection text is libpq's URI ("postgresql://...", "postgres://...") or
// its key/value form ("host=db1 dbname=tavelle"); anything else is the path of a tvl.db.
class StoreChoice
{
public:
    enum class Engine { Sqlite, Postgresql };

    static Engine engineOf(const QString &text);
    // The text as the log, --status and --check-config may show it: a connection text with any
    // password taken out, a path as it is.
    static QString displayText(const QString &text);
    // Why a connection text must not be used as given, empty when it may: a password written
    // into it is readable by whoever reads tvl.cfg or the process list.
    static QString connectionProblem(const QString &text);
    // Why this build cannot keep the radios in the engine, empty when it can.
    static QString unavailable(Engine engine);
};

} // namespace TVL
