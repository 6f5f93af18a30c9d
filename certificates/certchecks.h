#pragma once

// The checks and conversions of Sigmora's windows, apart from any widget.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <optional>

class TipwCertMgr;

namespace sigmora {

// A subject must begin with exactly "CN=" (letter case matters).
bool subjectStartsWithCN(const QString &subject);

// A serial number is a signed 32-bit integer written in decimal, with an optional sign
// and nothing else around it.
std::optional<qint32> toSerial(const QString &text);
// The same, raising the platform's conversion error for a text that is not one.
qint32 serialFromText(const QString &text);
// A serial to give a new certificate: as serialFromText, and 1 or more, since RFC 5280
// serials are positive; 0 and negative ones raise the conversion error.
qint32 serialForCertificate(const QString &text);
// The serials that `issuer` (a subject as the component writes it) has given, in every
// store of the user and the machine that can be read: those of the certificates there
// and those the issuer remembers for signed requests.
QSet<qint64> serialsIssuedBy(const QString &issuer);
// `serial` when it is not in `used`, otherwise the next one after it that is free;
// none when the 32-bit range has none left.
std::optional<qint32> freeSerialFrom(qint32 serial, const QSet<qint64> &used);
// The serial after the given one, in decimal; raises the conversion error for a text
// that is not a serial, or for the largest serial, which has no successor.
QString nextSerial(const QString &text);

// A certificate of an issuer list, as the component lists it.
struct IssuerCandidate
{
    QString subject;
    QString serial; // as the component writes it
    QDateTime expiry;
    QByteArray fingerprint; // SHA-256 of the DER form
    bool hasKey = false;
    bool canIssue = false;
};
IssuerCandidate issuerCandidate(const QString &subject, const QByteArray &encoded, const QString &serial, bool hasKey);
struct IssuerChoice
{
    QString text;
    QString subject;
    QByteArray fingerprint;
};
// The entries of an issuer list, in listing order: the certificates that can sign and
// have their key, each once. Where subjects repeat, an entry names its serial and the
// end of its validity, so that each stands for its own certificate.
QList<IssuerChoice> issuerChoices(const QList<IssuerCandidate> &candidates);

// The delete question; with several certificates of the subject in the list it names
// the serial and the end of validity of the one to delete.
QString deleteQuestion(const QString &subject, const QString &serial, const QString &expiration, bool subjectRepeats);

// "Signature" (1), "Key Exchange" (2), "Unknown: <type>" for anything else.
QString keyTypeText(int keyType);

// Typed answers go through the system's 8-bit code page and back before they are used.
QString throughCodePage(const QString &text);

// True when a file name holds "*" or "?": a pattern, never a name to write.
bool hasWildcard(const QString &fileName);
// The name an export proposes: the subject's common name with the extension, with
// the characters that a file name cannot hold (a wildcard CN's "*") made "_".
QString exportFileName(const QString &subject, const QString &extension);

// A chosen file name without an extension gets the default one.
QString withDefaultExtension(const QString &fileName, const QString &extension);

// The ten rows of a certificate's details: field name and the component's value.
QList<QPair<QString, QString>> certificateDetails(const TipwCertMgr &mgr);
} // namespace sigmora
