/*
 * Converts serial-number text to 32-bit serials, finds a serial still free for an issuer, builds
 * the issuer list entries and the delete question, and derives export file names, all without
 * widgets. Parsing gets stricter in steps: toSerial, then serialFromText, then
 * serialForCertificate, and each failure throws qv::Exception with the not-an-integer text.
 * serialsIssuedBy walks the user and machine scopes with a local TipwCertMgr whose list signals
 * feed lambdas, and freeSerialFrom scans upward past the serials it returns. issuerCandidate
 * stores each listed certificate's expiry and SHA-256 fingerprint, so issuerChoices can drop
 * repeats and tell same-subject entries apart.
 */
#include "certchecks.h"

#include "certmgr.h"
#include "qvexception.h"
#include "textlists.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSslCertificate>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace sigmora {

namespace {

// Marked noreturn, so a caller can throw through it from an if without an else and still has no
// missing return path.
[[noreturn]] void conversionError(const QString &text)
{
    throw qv::Exception(qv::text::notAnIntegerText(text));
}
} // namespace

bool subjectStartsWithCN(const QString &subject)
{
    return subject.startsWith(QLatin1String("CN="), Qt::CaseSensitive);
}

std::optional<qint32> toSerial(const QString &text)
{
    // The anchored pattern is static, so it is compiled once, and it admits only digits with an
    // optional sign. "+7" passes; "7 ", "0x1F" and "1.0" give nullopt before any number
    // conversion.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // The text is read as 64-bit so that the range check can see values past 32 bits. "2147483648"
    // parses here but exceeds the maximum and gives nullopt, while "-2147483648" is accepted.
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

qint32 serialFromText(const QString &text)
{
    const std::optional<qint32> serial = toSerial(text);
    if (!serial)
        conversionError(text);
    return *serial;
}

qint32 serialForCertificate(const QString &text)
{
    const qint32 serial = serialFromText(text);
    // The text parses but is refused as a certificate serial: "0" and "-5" both throw.
    if (serial < 1)
        conversionError(text);
    return serial;
}

// The lambdas capture `used` and `stores` by reference. The loops read `stores` right after each
// list call, so the collecting depends on the signals arriving during that call.
QSet<qint64> serialsIssuedBy(const QString &issuer)
{
    QSet<qint64> used;
    TipwCertMgr mgr;
    QObject::connect(&mgr, &TipwCertMgr::OnCertList,
                     [&](const QString &, const QByteArray &, const QString &certIssuer, const QString &serial, bool) {
                         bool ok = false;
                         // Listed serials are hexadecimal; a value that does not fit in 64 bits
                         // fails `ok` and is skipped.
                         const qlonglong value = serial.toLongLong(&ok, 16); // longer serials cannot clash
                         // The issuer is compared as an exact, case-sensitive string with the
                         // subject as the component writes it.
                         if (ok && certIssuer == issuer)
                             used.insert(value);
                     });
    QStringList stores;
    QObject::connect(&mgr, &TipwCertMgr::OnStoreList, [&](const QString &store) { stores << store; });
    for (const int scope : {int(cstUser), int(cstMachine)}) {
        // A machine scope that cannot be read holds nothing this user could clash with.
        try {
            // The store lambda only appends, so the list is emptied before each scope to keep the
            // user's stores out of the machine pass.
            stores.clear();
            mgr.setCertStoreType(scope);
            if (scope == cstUser)
                mgr.ListCertificateStores();
            else
                mgr.ListMachineStores();
            for (const QString &store : stores) {
                mgr.setCertStore(store);
                mgr.ListStoreCertificates();
                // Signed requests leave the store; their serials stay with the issuer.
                for (const QString &serial : mgr.IssuedSerials(issuer)) {
                    bool ok = false;
                    const qlonglong value = serial.toLongLong(&ok, 16);
                    if (ok)
                        used.insert(value);
                }
            }
        } catch (const qv::Exception &) {}
    }
    return used;
}

// The example used {5, 6, 8} with a start of 5 returns 7. `candidate` is 64-bit, so stepping past
// the 32-bit maximum ends the loop instead of wrapping around.
std::optional<qint32> freeSerialFrom(qint32 serial, const QSet<qint64> &used)
{
    for (qint64 candidate = serial; candidate <= std::numeric_limits<qint32>::max(); ++candidate)
        if (!used.contains(candidate))
            return qint32(candidate);
    return std::nullopt;
}

QString nextSerial(const QString &text)
{
    const qint32 serial = serialFromText(text);
    // Counting on past the largest serial would turn it negative.
    if (serial == std::numeric_limits<qint32>::max())
        conversionError(QString::number(qlonglong(serial) + 1));
    // Counts up by one: "41" becomes "42" and "-3" becomes "-2".
    return QString::number(serial + 1);
}

namespace {

// Starts with a space so that it can be appended directly to a subject. It is shared by the issuer
// list entries and the delete question, so both show the same wording.
QString entryDetails(const QString &serial, const QString &expiration)
{
    return QStringLiteral(" (Seriennummer ") + serial + QStringLiteral(", gültig bis ") + expiration + QLatin1Char(')');
}
} // namespace

IssuerCandidate issuerCandidate(const QString &subject, const QByteArray &encoded, const QString &serial, bool hasKey)
{
    // The encoded bytes are read as PEM. Expiry and fingerprint come from this parse, and CanIssue
    // gets the same bytes.
    const QSslCertificate cert(encoded, QSsl::Pem);
    return {subject,
            serial,
            cert.expiryDate(),
            cert.digest(QCryptographicHash::Sha256),
            hasKey,
            TipwCertMgr::CanIssue(encoded)};
}

QList<IssuerChoice> issuerChoices(const QList<IssuerCandidate> &candidates)
{
    // Points into `candidates`, so these pointers are valid only for the duration of this call.
    QList<const IssuerCandidate *> signers;
    for (const IssuerCandidate &c : candidates) {
        // Duplicates are detected by fingerprint and the first occurrence wins, so entries keep
        // the listing order.
        const bool listed = std::any_of(signers.begin(), signers.end(),
                                        [&](const IssuerCandidate *s) { return s->fingerprint == c.fingerprint; });
        // An entry must have both a private key and CanIssue; a certificate missing either never
        // appears in the list.
        if (c.hasKey && c.canIssue && !listed)
            signers << &c;
    }
    QList<IssuerChoice> choices;
    for (const IssuerCandidate *c : signers) {
        // Repeats are counted among the signers only. Two distinct "CN=CA" signers both get
        // details, but a "CN=CA" whose second copy was dropped as a fingerprint duplicate shows
        // the bare subject.
        const bool repeats = std::count_if(signers.begin(), signers.end(),
                                           [&](const IssuerCandidate *s) { return s->subject == c->subject; })
                             > 1;
        // The expiry is shown in local time, for example "31.12.2030 23:59:59".
        const QString expiry = c->expiry.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        // `text` is what the list shows, `subject` is kept for the serial checks, and
        // `fingerprint` is used to select the certificate.
        choices << IssuerChoice{repeats ? c->subject + entryDetails(c->serial, expiry) : c->subject, c->subject,
                                c->fingerprint};
    }
    return choices;
}

QString deleteQuestion(const QString &subject, const QString &serial, const QString &expiration, bool subjectRepeats)
{
    return QStringLiteral("Möchten Sie das Zertifikat mit 'Subject' wirklich löschen: ") + subject
           + (subjectRepeats ? entryDetails(serial, expiration) : QString()) + QStringLiteral("?");
}

QString keyTypeText(int keyType)
{
    switch (keyType) {
    case TipwCertMgr::keySignature: return QStringLiteral("Signature");
    case TipwCertMgr::keyExchange: return QStringLiteral("Key Exchange");
    default: return QStringLiteral("Unknown: ") + QString::number(keyType);
    }
}

QString throughCodePage(const QString &text)
{
    // Characters that the local code page cannot hold do not come back unchanged.
    return QString::fromLocal8Bit(text.toLocal8Bit());
}

bool hasWildcard(const QString &fileName)
{
    return fileName.contains(QLatin1Char('*')) || fileName.contains(QLatin1Char('?'));
}

QString exportFileName(const QString &subject, const QString &extension)
{
    // The component writes "CN=name, O=..." with a value holding a separator or a quote
    // in quotes, a quote inside doubled: CN="quote""inside".
    static const QRegularExpression commonName(QStringLiteral("(?:^|[,+]\\s*)CN=(\"(?:[^\"]|\"\")*\"|[^,+]*)"));
    QString name = commonName.match(subject).captured(1).trimmed();
    if (name.startsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2).replace(QStringLiteral("\"\""), QStringLiteral("\""));
    // Reserved and control characters become "_", so "*.host" becomes "_.host".
    for (QChar &c : name)
        if (QStringLiteral("/\\*?:<>|\"").contains(c) || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    // With no common name, or a name that starts with a dot, the name gets a prefix. With
    // extension "cer", an empty name gives "Zertifikat.cer" and ".x" gives "Zertifikat.x.cer".
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QStringLiteral("Zertifikat"));
    return name + QLatin1Char('.') + extension;
}

QString withDefaultExtension(const QString &fileName, const QString &extension)
{
    // An empty name stays empty rather than becoming ".ext". "cert.pem" is returned unchanged and
    // "cert" becomes "cert.cer".
    if (fileName.isEmpty() || !QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    return fileName + QLatin1Char('.') + extension;
}

// The rows read whichever certificate is current on `mgr`, so the caller must select one first.
QList<QPair<QString, QString>> certificateDetails(const TipwCertMgr &mgr)
{
    return {
        {QStringLiteral("Subject"), mgr.CertSubject()},
        {QStringLiteral("Issuer"), mgr.CertIssuer()},
        {QStringLiteral("Version"), mgr.CertVersion()},
        {QStringLiteral("Serial Number"), mgr.CertSerialNumber()},
        {QStringLiteral("Signature Algorithm"), mgr.CertSignatureAlgorithm()},
        {QStringLiteral("Effective Date"), mgr.CertEffectiveDate()},
        {QStringLiteral("Expiration Date"), mgr.CertExpirationDate()},
        {QStringLiteral("Public Key Algorithm"), mgr.CertPublicKeyAlgorithm()},
        {QStringLiteral("Public Key Length"), QString::number(mgr.CertPublicKeyLength())},
        {QStringLiteral("Public Key"), mgr.CertPublicKey()},
    };
}
} // namespace sigmora
