#pragma once
// The tables of a flow store file (0.flw): ZFLOWBLOCKS with its four indexes, the 16 ZFLOWBLOOM_* tables and
// the 17 ZBUMPX_* tables (ZBUMPX_AUX0 and ZBUMPX_AUX1 are part of the schema but get no rows).

#include <sqlite3.h>

#include <array>

inline constexpr std::array<const char*, 16> kFlowBloomTables = {
    "ZFLOWBLOOM_K1",   "ZFLOWBLOOM_K2",   "ZFLOWBLOOM_K1_A", "ZFLOWBLOOM_K2_A",  "ZFLOWBLOOM_K1_Z",  "ZFLOWBLOOM_K2_Z",
    "ZFLOWBLOOM_PROT", "ZFLOWBLOOM_GEN1", "ZFLOWBLOOM_GEN2", "ZFLOWBLOOM_INTF",  "ZFLOWBLOOM_GEN3",  "ZFLOWBLOOM_AUX0",
    "ZFLOWBLOOM_AUX1", "ZFLOWBLOOM_AUX2", "ZFLOWBLOOM_IP4_24", "ZFLOWBLOOM_IP4_16"};

inline constexpr std::array<const char*, 17> kBumpxTables = {
    "ZBUMPX_K1",   "ZBUMPX_SHADOW0_K1", "ZBUMPX_K2",   "ZBUMPX_K1_A", "ZBUMPX_K1_Z", "ZBUMPX_K2_A",
    "ZBUMPX_K2_Z", "ZBUMPX_PROT",       "ZBUMPX_GEN1", "ZBUMPX_GEN2", "ZBUMPX_GEN3", "ZBUMPX_INTF",
    "ZBUMPX_AUX0", "ZBUMPX_AUX1",       "ZBUMPX_AUX2", "ZBUMPX_IP4_24", "ZBUMPX_IP4_16"};

// Creates every table and index that is missing, in the order above; throws SqliteCheckRC's
// std::domain_error ("flowstore/schema") when a statement fails for another reason.
void CreateFlowStoreTables(sqlite3* db);
