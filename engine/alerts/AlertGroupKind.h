#pragma once
// The alert groups as a group kind of the traffic database: their configuration query, the rows used
// (RowStatus "active" in any case), how a group is built from a row and the live-subscription clear.
// Registered with CXTrafDB::AddGroupKind before Init.

#include <memory>

#include "engine/metering/TrafficDB.h"

std::unique_ptr<IGroupKind> MakeAlertGroupKind();
