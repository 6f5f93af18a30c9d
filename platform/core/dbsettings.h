#pragma once

#include <QString>

namespace qv {

// The four secret login values of the database session, shared by VundKfg and VundSrv.
// They live in the settings file $QUORVALIS_CONFIG (default /etc/quorvalis/vund.conf),
// INI section [Database]; a missing file or key takes the default. The values are never
// written to a log, a trace or the screen, so this type has no text form.
struct DbLoginSettings
{
    QString tablePassword;      // DbTablePassword
    QString remoteUser;         // DbRemoteUser
    QString remotePassword;     // DbRemotePassword
    QString encryptionPassword; // DbEncryptionPassword

    static DbLoginSettings defaults();
    static QString configPath();
    static DbLoginSettings load(); // from configPath()
    static DbLoginSettings load(const QString &filePath);

    // Writes the file with mode 0600 (for set-up tools and tests). Returns false on failure.
    static bool writeFile(const QString &filePath, const DbLoginSettings &settings);
};
} // namespace qv
