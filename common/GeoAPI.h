#pragma once
// The C-style interface through which every program uses the prefix database (CGeoDB): handles, single
// pushes with two texts, lookups in four notations, and whole tables loaded from files recognised by name
// (GeoLite2 country, city and ASN CSV files, IPv4 prefix lists, BGP AS-path dumps, SQLite route databases).
//
// A handle is a CGeoDB*. Unless noted, functions return 1 for success or found and 0 otherwise; a null handle
// gives 0. Result texts point into the database and stay valid until GeoIP_delete. IPv4 numbers are in host
// order with the first address byte most significant; IPv6 addresses are 16 bytes in network order. A handle
// is filled by one thread and then only read.

#ifdef __cplusplus
extern "C" {
#endif

void* GeoIP_new(void);
// A null handle is ignored.
void GeoIP_delete(void* handle);
// A new database loaded from `path` as GeoIP_load does, or null (the database is then freed). Flags have no
// effect. Exceptions of the loaders (std::domain_error for an unreadable file) pass through.
void* GeoIP_open(const char* path, int flags);
// Loads `path` into the handle by the kind its name shows and returns the handle; null when the name is not
// recognised (a message on standard error) or a SQLite route database cannot be read. A blocks or names file
// that cannot be opened throws std::domain_error; what was loaded before stays. Lines that do not read as a
// whole are skipped (a prefix with text after its length, an ASN row without a number); prefix lists and
// route dumps count them in a warning.
void* GeoIP_load(void* handle, const char* path, int flags);
// Prefixes accepted so far, both families, defaults included.
int GeoIP_size(void* handle);

int GeoIP_by_ipnum(void* handle, unsigned ipnum, const char** first, const char** second);
// 0 for a text that is not a dotted IPv4 address.
int GeoIP_by_ipaddr(void* handle, const char* text, const char** first, const char** second);
// `key` is the key form "%02X.%02X.%02X.%02X" of an IPv4 address (hex digits in either case).
int GeoIP_by_key(void* handle, const char* key, const char** first, const char** second);
int GeoIP_by_ip6(void* handle, const unsigned char* addr, const char** first, const char** second);
int GeoIP_by_ip6_str(void* handle, const char* text, const char** first, const char** second);

// Pushes get the id (prefix count + 1) and keep their own two texts (both required). 0 for a length
// outside 0..32 (0..128) or a text that is not a prefix ("a.b.c.d/len", "ipv6/len").
int GeoIP_push_v4(void* handle, unsigned ipnum, int len, const char* first, const char* second);
int GeoIP_push_v4_str(void* handle, const char* cidr, const char* first, const char* second);
int GeoIP_push_v6(void* handle, const unsigned char* addr, int len, const char* first, const char* second);
int GeoIP_push_v6_str(void* handle, const char* cidr, const char* first, const char* second);

#ifdef __cplusplus
}
#endif
