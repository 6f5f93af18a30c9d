#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

namespace qv {

// Read-only registry. A key is a file in the "Windows Registry Editor Version 5.00" text
// format below a root folder ($QUORVALIS_REGISTRY_ROOT, default /etc/quorvalis/registry):
// the key SOFTWARE\Quorvalis of HKEY_LOCAL_MACHINE is <root>/SOFTWARE/Quorvalis.reg.
// Values are "Name"="text" (strings, with \\ and \" escaped) and "Name"=dword:0000000a.
class Registry
{
public:
    Registry() = default;

    static QString rootFolder();
    static QString keyFilePath(const QString &keyPath);

    // A key exists when its file exists.
    bool keyExists(const QString &keyPath) const;
    // Opens when the file can be read and parsed; closes a key that was open before.
    bool openKeyReadOnly(const QString &keyPath);
    void closeKey();
    bool isOpen() const { return m_open; }
    QString currentPath() const { return m_currentPath; }

    // Value names compare without regard to letter case, as on Windows.
    bool valueExists(const QString &name) const;
    // A missing string reads as the empty text; a value of another type raises RegistryError.
    QString readString(const QString &name) const;
    // A missing value or a value of another type raises RegistryError.
    int readInteger(const QString &name) const;
    bool readBool(const QString &name) const { return readInteger(name) != 0; }

    enum class ValueType { String, Dword, Other };

private:
    struct Value
    {
        ValueType type = ValueType::Other;
        QString text;
        quint32 number = 0;
    };
    const Value *find(const QString &name) const;

    bool m_open = false;
    QString m_currentPath;
    QHash<QString, Value> m_values; // keyed by lower-case name
};

// Writes a key file (for set-up tools and tests; the programs never write the registry).
// A QString value becomes a string value, an integer a dword. Returns false when the file
// cannot be written.
bool writeRegistryKeyFile(const QString &filePath, const QString &keyPath,
                          const QList<QPair<QString, QVariant>> &values);
} // namespace qv
