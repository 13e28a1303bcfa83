#pragma once
// The SQL function "regexp" (SQLite's X REGEXP Y calls regexp(Y, X)): 1 when the RE2 pattern matches
// anywhere in the text, 0 when it does not or the text or the pattern is NULL; an invalid pattern fails the
// statement with "Invalid RE2 regular expression : <pattern>". The compiled pattern is kept as the
// statement's auxiliary data of argument 0, so a statement compiles each pattern once and connections share
// nothing.

#include <sqlite3.h>

struct RegexpAuxData;

// SQLite's deleter of a RegexpAuxData.
void FreeRegexpAuxData(void* data);
// The scalar function.
void SqliteRegexp(sqlite3_context* context, int argc, sqlite3_value** argv);
// Registers "regexp" on the connection; returns SQLite's result code.
int AddSqliteRegexp(sqlite3* db);
