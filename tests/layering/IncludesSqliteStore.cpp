// Compiled against one library's headers by the layering check: only the service, which
// constructs the engine, may reach the SQLite store.
#include "storage/sqlite/SubscriberStore.h"
