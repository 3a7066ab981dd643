// Compiled against one library's headers by the layering check: only the service, which
// constructs the engine, may reach the PostgreSQL store.
#include "storage/postgresql/PostgresqlStore.h"
