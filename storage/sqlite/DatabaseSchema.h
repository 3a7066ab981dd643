#pragma once

#include "storage/StoreStatus.h"

class QDateTime;
class QSqlDatabase;
class QString;

namespace TVL {

// The layout of the subscriber database (version 3) and the way older files reach it.
class DatabaseSchema
{
public:
    // Brings the database on the connection db to version 3: a version 1 or 2 file is
    // upgraded in place with its rows, a version 3 file is left alone, and any other file is
    // rebuilt empty from ":/Tavelle.schema". Before a rebuild drops stored radios, the old file is
    // copied to "<dataDirectory>/tvl.db.<yyyyMMdd-HHmmss>.bak" (local time of now); when that copy
    // cannot be made nothing is rebuilt. The Warning that a rebuild is coming is logged, and
    // written out, at once: the copy and the rebuild of a large file take seconds. The status
    // is ok when the schema is current, failed when the service cannot go on; it carries the
    // record of the copy and any failure. Requires the connection open, with foreign keys on,
    // and no statement active on it.
    static StoreStatus prepareDatabase(
        QSqlDatabase db, const QString &dataDirectory, const QDateTime &now);
    // Whether the file on the connection is at version 3 already, so that prepareDatabase()
    // would change nothing. Reads only.
    static bool isCurrent(const QSqlDatabase &db);
};

} // namespace TVL
