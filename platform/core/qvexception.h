#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace qv {

// The one base of every error that our code raises: a code and a message. The programs'
// error displays show the message; the code tells the kind of error in the numbering of
// the component that raised it (0 where the message alone tells). what() is the message
// in UTF-8.
class Exception : public std::exception
{
public:
    explicit Exception(QString message);
    Exception(int code, QString message);

    // What an error display shows an administrator: the message, unless a component's
    // errors say more (the database engine leads its text with a German sentence).
    // Logs and traces keep the message.
    virtual QString displayText() const { return m_message; }

    int code() const noexcept { return m_code; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    int m_code = 0;
    QString m_message;
    QByteArray m_what;
};

// The silent abort: ends what is running without a message; the error displays show
// nothing for it.
class Abort : public Exception
{
public:
    Abort() : Exception(QString()) {}
};

// A registry value that is missing where an integer is read, or that is stored with
// another type than the one read. Names the value.
class RegistryError : public Exception
{
public:
    RegistryError(QString valueName, const QString &message);

    const QString &valueName() const { return m_valueName; }

private:
    QString m_valueName;
};
} // namespace qv
