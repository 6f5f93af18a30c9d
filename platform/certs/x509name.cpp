/*
 * Converts between an OpenSSL X509_NAME and its one-line text form. Parsing runs through
 * parseRdns, which uses readValue for each value and groups attribute pairs into RDNs.
 * nameFromText then feeds those RDNs to addAttribute in reverse order. nameToText walks the
 * encoded entries backwards and groups them by their set number. Every rejected text ends in
 * refuse, which throws EIPWCore with InvalidSubject and a German reason.
 */
#include "x509name_p.h"

#include "certerror.h"

#include <QList>
#include <QPair>

#include <openssl/err.h>
#include <openssl/objects.h>

namespace qvcerts {

namespace {

using Attribute = QPair<QString, QString>; // type, value
using Rdn = QList<Attribute>;

// ASN1_STRING_to_UTF8 converts whatever string type the entry holds. A failed conversion gives an
// empty string. The OpenSSL buffer is freed only after its bytes are copied into the QString.
QString entryValue(const X509_NAME_ENTRY *entry)
{
    unsigned char *utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (len < 0)
        return {};
    const QString value = QString::fromUtf8(reinterpret_cast<const char *>(utf8), len);
    OPENSSL_free(utf8);
    return value;
}

// Known OIDs give their short name, such as CN. An unknown OID gives its dotted numeric form,
// because the last argument 1 forbids names; text longer than the 128-byte buffer is cut.
QString entryType(const X509_NAME_ENTRY *entry)
{
    const ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef)
        return QString::fromLatin1(OBJ_nid2sn(nid));
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return QString::fromLatin1(buf);
}

// An empty value needs no quotes. Leading or trailing blanks, a leading '#', or any separator or
// escape character does; for example "Acme, Inc" must be quoted, while "Acme Inc" need not be.
bool needsQuotes(const QString &value)
{
    static const QString special = QStringLiteral(",;+=\"\\<>\n\r");
    if (value.isEmpty())
        return false;
    if (value.front().isSpace() || value.back().isSpace() || value.front() == QLatin1Char('#'))
        return true;
    for (QChar c : value)
        if (special.contains(c))
            return true;
    return false;
}

// Inner quotes are doubled, which readValue undoes: say "hi", x becomes "say ""hi"", x".
QString quoted(const QString &value)
{
    if (!needsQuotes(value))
        return value;
    QString inner = value;
    inner.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

// Every parse error passes through here; [[noreturn]] lets callers use it without a return after
// it.
[[noreturn]] void refuse(const QString &text, const QString &why)
{
    throw EIPWCore(EIPWCore::InvalidSubject, QStringLiteral("Das Subject \"%1\" ist ungültig: %2.").arg(text, why));
}

// Reads one value starting at pos; stops before the next separator.
QString readValue(const QString &text, qsizetype &pos)
{
    while (pos < text.size() && text[pos] == QLatin1Char(' '))
        ++pos;
    QString value;
    // Quoted branch: a doubled quote is one literal quote. After the closing quote, only blanks
    // followed by a separator or the end of the text may follow.
    if (pos < text.size() && text[pos] == QLatin1Char('"')) {
        ++pos;
        for (;;) {
            if (pos >= text.size())
                refuse(text, QStringLiteral("ein Anführungszeichen wird nicht geschlossen"));
            if (text[pos] == QLatin1Char('"')) {
                if (pos + 1 < text.size() && text[pos + 1] == QLatin1Char('"')) {
                    value += QLatin1Char('"');
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            value += text[pos++];
        }
        while (pos < text.size() && text[pos] == QLatin1Char(' '))
            ++pos;
        if (pos < text.size() && !QStringLiteral(",;+").contains(text[pos]))
            refuse(text, QStringLiteral("auf einen Wert in Anführungszeichen folgt weiterer Text"));
        return value;
    }
    // Unquoted branch: a backslash takes the next character literally, so A\,B yields A,B. A lone
    // backslash at the very end is kept as is.
    while (pos < text.size() && !QStringLiteral(",;+").contains(text[pos])) {
        if (text[pos] == QLatin1Char('\\') && pos + 1 < text.size())
            ++pos;
        value += text[pos++];
    }
    return value.trimmed();
}

// Builds the RDNs in text order: '+' extends the current RDN, while ',' or ';' closes it. For
// example, "CN=a + OU=b, O=c" gives [[CN,a],[OU,b]] followed by [[O,c]].
QList<Rdn> parseRdns(const QString &text)
{
    QList<Rdn> rdns;
    Rdn current;
    qsizetype pos = 0;
    while (pos < text.size()) {
        // The attribute type is all the text up to the next '='. Blank text with no '=' is refused
        // here, and only a truly empty string reaches the "es ist leer" check.
        const qsizetype eq = text.indexOf(QLatin1Char('='), pos);
        if (eq < 0)
            refuse(text, QStringLiteral("einem Teil fehlt das '='"));
        const QString type = text.mid(pos, eq - pos).trimmed();
        if (type.isEmpty())
            refuse(text, QStringLiteral("einem Teil fehlt der Attributname"));
        pos = eq + 1;
        const QString value = readValue(text, pos);
        current.append({type, value});
        const QChar sep = pos < text.size() ? text[pos] : QChar();
        if (sep != QLatin1Char('+')) {
            rdns.append(current);
            current.clear();
        }
        if (pos < text.size())
            ++pos;
        // The separator has already been skipped, so reaching the end here means the text ended in
        // a separator, as in "CN=a,".
        if (sep != QChar() && pos >= text.size())
            refuse(text, QStringLiteral("es endet mit einem Trennzeichen"));
    }
    if (rdns.isEmpty())
        refuse(text, QStringLiteral("es ist leer"));
    return rdns;
}

// The aliases are checked first. OpenSSL lookup then tries the given spelling and the upper-case
// one, so "cn" resolves through "CN".
int attributeNid(const QString &type)
{
    const QString upper = type.toUpper();
    if (upper == QLatin1String("S"))
        return NID_stateOrProvinceName;
    if (upper == QLatin1String("E") || upper == QLatin1String("EMAIL") || upper == QLatin1String("EMAILADDRESS"))
        return NID_pkcs9_emailAddress;
    if (upper == QLatin1String("SERIALNUMBER"))
        return NID_serialNumber;
    const QByteArray latin = type.toLatin1();
    int nid = OBJ_txt2nid(latin.constData());
    if (nid == NID_undef)
        nid = OBJ_txt2nid(upper.toLatin1().constData());
    return nid;
}

// Empty values are refused. loc -1 appends the entry; set 0 opens a new RDN, while set -1 joins
// the RDN of the previous entry, which makes it multi-valued.
void addAttribute(X509_NAME *name, const QString &text, const Attribute &attr, bool newRdn)
{
    const int nid = attributeNid(attr.first);
    if (nid == NID_undef)
        refuse(text, QStringLiteral("das Attribut \"%1\" ist unbekannt").arg(attr.first));
    if (attr.second.isEmpty())
        refuse(text, QStringLiteral("%1 hat einen leeren Wert").arg(attr.first));
    const QByteArray value = attr.second.toUtf8();
    if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>(value.constData()), int(value.size()), -1,
                                    newRdn ? 0 : -1)) {
        // The reason is read before refuse throws, and opensslReason also empties the OpenSSL
        // error queue.
        const QString reason = opensslReason();
        refuse(text, QStringLiteral("der Wert von %1 wird abgelehnt (%2)").arg(attr.first, reason));
    }
}
} // namespace

// The entries are walked from last to first, so the most specific RDN comes out first. Entries
// that share a set number are joined with " + ". For example, encoded C=DE, O=Acme, CN=srv prints
// as "CN=srv, O=Acme, C=DE". A null name gives an empty string.
QString nameToText(const X509_NAME *name)
{
    if (!name)
        return {};
    QStringList rdns;
    QStringList currentRdn;
    int currentSet = -1;
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set != currentSet && !currentRdn.isEmpty()) {
            rdns.append(currentRdn.join(QLatin1String(" + ")));
            currentRdn.clear();
        }
        currentSet = set;
        // Walking backwards; the parts of one multi-valued RDN keep their order.
        currentRdn.prepend(entryType(entry) + QLatin1Char('=') + quoted(entryValue(entry)));
    }
    if (!currentRdn.isEmpty())
        rdns.append(currentRdn.join(QLatin1String(" + ")));
    return rdns.join(QLatin1String(", "));
}

// The text lists the most specific RDN first, so the RDNs are added from the last to the first.
// Within one RDN, the first attribute opens a new set and the rest join it. If addAttribute
// throws, the unique_ptr frees the partly built name.
X509NamePtr nameFromText(const QString &text)
{
    const QList<Rdn> rdns = parseRdns(text);
    X509NamePtr name(X509_NAME_new());
    for (qsizetype i = rdns.size() - 1; i >= 0; --i) {
        bool first = true;
        for (const Attribute &attr : rdns[i]) {
            addAttribute(name.get(), text, attr, first);
            first = false;
        }
    }
    return name;
}

QString commonName(const X509_NAME *name)
{
    // lastpos -1 starts the search at the lowest index, which is the first CN in encoded order.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    return index < 0 ? QString() : entryValue(X509_NAME_get_entry(name, index));
}
} // namespace qvcerts
