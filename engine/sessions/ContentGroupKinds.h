#pragma once
// The resource and full-text-search groups as group kinds of the traffic database: their configuration
// queries (active rows only) and how a group is built from a row. Registered with CXTrafDB::AddGroupKind
// before Init.

#include <memory>

#include "engine/metering/TrafficDB.h"

std::unique_ptr<IGroupKind> MakeResourceGroupKind();
std::unique_ptr<IGroupKind> MakeFTSGroupKind();
