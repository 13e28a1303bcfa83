#pragma once
// The session groups as a group kind of the traffic database: their configuration query, the group built
// from each row, the meter types and trackers as the second stage, the trackers' alert reload and the
// live-subscription clear. Registered with CXTrafDB::AddGroupKind before Init.

#include <memory>

#include "engine/metering/TrafficDB.h"

std::unique_ptr<IGroupKind> MakeSessionGroupKind();
