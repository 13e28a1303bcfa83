#pragma once
// The flow store's tuning parameters, read from "//DBParameters/FlowStream/<name>" of the process's
// configuration file. Each name is read from the file until one read succeeds; that first value then stays
// for the life of the process (a changed file reaches a daemon at its restart). Safe for concurrent callers.
//
// Integer names: "<kind>_BLOOM_BITS", "<kind>_BLOOM_HASHES", "<kind>_BUMPX_BUCKETS" for the kinds kHOST,
// kHOST_A, kHOST_Z, kAPP, kAPP_A, kAPP_Z, kPROTO, kGEN1, kGEN2, kGEN3, kAUX0, kAUX1, kAUX2, kHOST24 and
// kHOST16, all with built-in defaults (kAPP_A and kAPP_Z have no hash count of their own: writers use
// kAPP_BLOOM_HASHES). Text name: "ZFLOWBLOCK_COMPRESSOR_CODE", default "lz4".

#include <string>

// Set once by the program's start-up, before the first look-up; until then look-ups of names with a default
// give the default.
void SetFlowStreamConfigFile(const std::string& path);

// The value of a bare parameter name ("kHOST_BLOOM_BITS"). A name with a default never fails; a name without
// one throws the configuration reader's std::invalid_argument when the file or the node is missing, and is
// not cached then.
int FlowStreamParam(const std::string& name);
// As FlowStreamParam for text names. "ZFLOWBLOCK_COMPRESSOR_CODE" must be one of the compressor codes: any
// other text throws std::invalid_argument "Unknown flow block compressor code: <text>" and is not cached,
// so that no block is ever stored under a code that no reader can decode.
std::string FlowStreamParamText(const std::string& name);
