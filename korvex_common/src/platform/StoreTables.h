#pragma once
// The tables of the stores the add-on keeps for the user, as their writers make them: the
// library's cookie store, the browser's cookie store (which the engine's network library
// makes) and the page's stored values. Whoever makes one of them anew (its writer, or a carry
// of an earlier release's store into a store that lacks the table) makes it the same way.

namespace StoreTables
{
constexpr const char* Cookies =
    "CREATE TABLE cookies(creation_utc INTEGER NOT NULL UNIQUE PRIMARY KEY, host_key TEXT NOT NULL, "
    "name TEXT NOT NULL, value TEXT NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL, "
    "is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL, "
    "has_expires INTEGER NOT NULL DEFAULT 1, is_persistent INTEGER NOT NULL DEFAULT 1, "
    "priority INTEGER NOT NULL DEFAULT 1, encrypted_value BLOB DEFAULT '', "
    "firstpartyonly INTEGER NOT NULL DEFAULT 0)";
constexpr const char* BrowserCookies =
    "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, expiry "
    "INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER)";
constexpr const char* StoredValues =
    "CREATE TABLE encrypted_storage (name TEXT NOT NULL UNIQUE PRIMARY KEY,value BLOB NOT NULL,created DATETIME NOT "
    "NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),modified DATETIME NOT NULL DEFAULT "
    "(strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),last_accessed DATETIME NULL);";
} // namespace StoreTables
