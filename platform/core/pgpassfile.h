#pragma once

#include <QString>

namespace qv {

// The password that PostgreSQL's own password file gives a login: the file PGPASSFILE
// names, else ~/.pgpass; lines "host:port:database:user:password", where "*" matches
// anything and a backslash takes the next character as it is. The first matching line
// counts. As PostgreSQL's clients do, a file that others may read is not used: a
// password never has to stand on a command line. Empty when nothing matches.
QString pgPassFilePassword(const QString &host, int port, const QString &database, const QString &user);

// The file pgPassFilePassword reads.
QString pgPassFilePath();
} // namespace qv
