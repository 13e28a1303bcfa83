#pragma once
// The geo node's domain command handlers. The node holds no contexts: context requests answer a harmless
// OK, except CONTEXT_CONFIG, which reads and sets the geo server's configuration; NODE_CONFIG answers
// queries of that file or, with a refreshed feed, downloads and compiles the Geo feed.

#include "cplane/TaskContext.h"

namespace veltor::domain::geo {

void InstallHandlers(DomainHandlerTable& table);

}  // namespace veltor::domain::geo
