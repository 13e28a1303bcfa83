#pragma once
// The SQLite access layer in one include: connection, command, cursor, transaction guard and error.

#include "common/sqlite3x_command.h"
#include "common/sqlite3x_connection.h"
#include "common/sqlite3x_cursor.h"
#include "common/sqlite3x_exception.h"
#include "common/sqlite3x_transaction.h"
