/*
 * Turns a parsed LDAP filter into the text of an SQL condition by rewriting its tokens in place.
 * Translation copies the filter's tokens into typed parts; the part list is the only state its
 * steps share, and values always stay parts of their own. TranslateLDAP2SQL calls the steps in a
 * fixed order: blank the last operator, turn &, | and ! into keywords, map attribute names to
 * UPPER(column), refuse filters with any item left unmapped, turn comparators into LIKE or an
 * ordering operator, turn * into % in LIKE values, and wrap every value in UPPER('...'). Each step
 * may send SQL trace lines.
 */
#include "ldap2sql.h"

#include "tracesink.h"
#include "tracetext.h"
#include "textlists.h"

namespace {

using TokKind = TFilterToken::Kind;

// The working text: the rendered pieces, extended by the keywords the steps write.
// Values stay pieces of their own, so no step that works on operators, names or
// comparators ever sees client text.
struct Part
{
    // Keyword marks text written by the steps; a Blank is the single space left where the last
    // operator stood.
    enum class Kind { Open, Close, Attribute, Extensible, Comparator, Value, Operator, Blank, Keyword };
    Kind kind;
    QString text;
    bool pattern = false; // the value of a LIKE comparison
};

// A one-to-one mapping of the token kinds; the return after the switch covers values outside the
// enum.
Part::Kind partKind(TokKind kind)
{
    switch (kind) {
    case TokKind::Open: return Part::Kind::Open;
    case TokKind::Close: return Part::Kind::Close;
    case TokKind::Attribute: return Part::Kind::Attribute;
    case TokKind::Extensible: return Part::Kind::Extensible;
    case TokKind::Comparator: return Part::Kind::Comparator;
    case TokKind::Value: return Part::Kind::Value;
    case TokKind::Operator: return Part::Kind::Operator;
    case TokKind::Blank: return Part::Kind::Blank;
    }
    return Part::Kind::Blank;
}

// Only an exact match counts: replacing "cn" inside the attribute "cnx" gives "UPPER(s.Name)x",
// which fails here, so the filter is refused.
bool isUpperOfColumn(const QString &text, const QStringList &columns)
{
    for (const QString &column : columns) {
        if (text == QStringLiteral("UPPER(") + column + QLatin1Char(')'))
            return true;
    }
    return false;
}

// The comparisons of the filter, without the lists that hold them.
qsizetype itemCount(const TLdapFilterItem &item)
{
    // A comparison counts one, and a group only through its leaves: "(&(a=1)(b=2))" counts 2.
    if (!item.isGroup())
        return 1;
    qsizetype count = 0;
    for (const TLdapFilterItem &child : item.children)
        count += itemCount(child);
    return count;
}

class Translation
{
public:
    // The sink is kept only while its SQL trace is on, so each later trace call is just a null
    // check. Tokens are copied in filter order.
    Translation(const TLdapFilter &filter, TTraceSink *trace)
        : m_trace(trace && trace->isTraceSqlOn() ? trace : nullptr)
    {
        for (const TFilterToken &token : filter.tokens())
            m_parts.append({partKind(token.kind), token.text});
    }

    void blankLastOperator();
    void replaceOperators();
    void replaceAttributes(const QStringList &aAttributeList, const QStringList &slAttributes,
                           const QStringList &slAssignedFields);
    bool onlyMappedItems(const QStringList &slAssignedFields) const;
    void replaceComparators();
    void replaceWildcards();
    void openLiterals(LikeBackslash backslash);
    void closeLiterals();
    QString finish();

private:
    // The line is built only when a sink is kept, and every line passes through TraceShown before
    // it is sent.
    template <class MakeText>
    void trace(MakeText &&text) const
    {
        // Names and values of the client stand in most of these texts.
        if (m_trace)
            m_trace->SendTraceSqlToClient(TraceShown(text()));
    }
    void traceText() const
    {
        trace([this] { return text(); });
    }

    QString text() const;
    QString tailFrom(qsizetype position) const { return text().mid(position - 1); }
    // Sums the text lengths of the earlier parts: for "(", "cn", "=" index 2 starts at 4.
    qsizetype positionOf(qsizetype index) const; // 1-based start of a part
    qsizetype find(Part::Kind kind, const QString &text = QString()) const;
    bool hasValues() const { return find(Part::Kind::Value) >= 0; }

    QList<Part> m_parts;
    TTraceSink *m_trace;
};

QString Translation::text() const
{
    QString result;
    for (const Part &part : m_parts)
        result += part.text;
    return result;
}

qsizetype Translation::positionOf(qsizetype index) const
{
    qsizetype position = 1;
    for (qsizetype i = 0; i < index; ++i)
        position += m_parts.at(i).text.size();
    return position;
}

// A null text matches any text of that kind; an empty but non-null text matches only empty parts.
qsizetype Translation::find(Part::Kind kind, const QString &text) const
{
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        if (m_parts.at(i).kind == kind && (text.isNull() || m_parts.at(i).text == text))
            return i;
    }
    return -1;
}

// The operator after the last item has nothing to join.
void Translation::blankLastOperator()
{
    trace([this] { return QStringLiteral("TranslateLDAP2SQL: ") + text(); });
    trace([] { return QStringLiteral("Suche letztes Vorkomen von &, |, !"); });
    for (qsizetype i = m_parts.size() - 1; i >= 0; --i) {
        if (m_parts.at(i).kind == Part::Kind::Operator) {
            trace([&] { return QStringLiteral("gefunden an Pos: ") + QString::number(positionOf(i)); });
            m_parts[i] = {Part::Kind::Blank, QStringLiteral(" ")};
            return;
        }
    }
}

void Translation::replaceOperators()
{
    trace([] { return QStringLiteral("Suche nach '&', '|', '!' ..."); });
    traceText();
    // Each character becomes its keyword in every Operator part; the first position found is
    // traced before the replacement.
    const std::pair<const char *, const char *> keywords[] = {{"&", " AND "}, {"|", " OR "}, {"!", " NOT "}};
    for (const auto &[op, keyword] : keywords) {
        const QString character = QString::fromLatin1(op);
        trace([&] { return QStringLiteral("Suche ") + character; });
        const qsizetype first = find(Part::Kind::Operator, character);
        if (first < 0)
            continue;
        trace([&] { return character + QStringLiteral(" gefunden an Pos: ") + QString::number(positionOf(first)); });
        for (Part &part : m_parts) {
            if (part.kind == Part::Kind::Operator && part.text == character)
                part = {Part::Kind::Keyword, QString::fromLatin1(keyword)};
        }
        traceText();
    }
}

// For each requested name the first item is looked up whose attribute text starts with the name or
// has it right after a "(". The mapping is searched ignoring case, and the name is replaced, as
// written, in that item's attribute and every later one. Items before the one found keep the name,
// and an empty name is skipped. A name without a match or without a mapping is only traced, and
// its items stay unmapped for onlyMappedItems to refuse.
void Translation::replaceAttributes(const QStringList &aAttributeList, const QStringList &slAttributes,
                                    const QStringList &slAssignedFields)
{
    trace([] { return QStringLiteral("Suche / Ersetze einzelne Attribute ..."); });
    for (qsizetype i = 0; i < aAttributeList.size(); ++i) {
        const QString &name = aAttributeList.at(i);
        trace([] { return QString(40, QLatin1Char('-')); });
        trace([&] { return QStringLiteral("Index: %1 ").arg(i) + name; });
        traceText();
        trace([&] { return QStringLiteral("Suche (") + name; });

        // "(" directly followed by the name, in an item's attribute part.
        qsizetype item = -1;
        qsizetype offset = -1;
        for (qsizetype j = 0; !name.isEmpty() && j + 1 < m_parts.size(); ++j) {
            if (m_parts.at(j).kind != Part::Kind::Open || m_parts.at(j + 1).kind != Part::Kind::Attribute)
                continue;
            offset = (QLatin1Char('(') + m_parts.at(j + 1).text).indexOf(QLatin1Char('(') + name);
            if (offset >= 0) {
                item = j;
                break;
            }
        }
        if (item < 0) {
            trace([] { return QStringLiteral("Fehler! Attribut konnte in LDAP-Liste nicht gefunden werden!"); });
            continue;
        }
        // offset counts in "(" + attribute text, so the traced position is that of the "(" just
        // before the name.
        const qsizetype position = positionOf(item) + offset;
        trace([&] { return QStringLiteral("... gefunden an Pos: ") + QString::number(position); });
        trace([&] { return QStringLiteral("LDAPTeilString: ") + tailFrom(position); });
        trace([] { return QStringLiteral("Ersetze Attribut anhand der Zuordnung in VundKfg"); });

        const qsizetype mapped = qv::text::indexOfIgnoringCase(slAttributes, name);
        if (mapped < 0 || mapped >= slAssignedFields.size()) {
            trace([] { return QStringLiteral("Fehler! Attribut konnte in Zuordnung nicht gefunden werden!"); });
            continue;
        }
        const QString &column = slAssignedFields.at(mapped);
        trace([&] { return QStringLiteral("Ersetze Attribut '") + name + QStringLiteral("' durch '") + column + "'"; });

        const QString replacement = QStringLiteral("UPPER(") + column + QLatin1Char(')');
        for (qsizetype j = item + 1; j < m_parts.size(); ++j) {
            Part &part = m_parts[j];
            if (part.kind != Part::Kind::Attribute)
                continue;
            // In the first item only from the "(" found on.
            const qsizetype from = j == item + 1 ? qMax<qsizetype>(offset - 1, 0) : 0;
            part.text = part.text.left(from) + part.text.mid(from).replace(name, replacement);
        }
        trace([&] { return QStringLiteral("EdiLDAPTeilString: ") + tailFrom(position); });
        trace([this] { return QStringLiteral("LDAPSuchString: ") + text(); });
    }
}

// Refuses the filter when an attribute part is not exactly UPPER(column) of a mapped field, an
// extensible match remains, a value holds a NUL character, or an "(" is directly followed by ")".
bool Translation::onlyMappedItems(const QStringList &slAssignedFields) const
{
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        const Part &part = m_parts.at(i);
        switch (part.kind) {
        case Part::Kind::Attribute:
            if (!isUpperOfColumn(part.text, slAssignedFields))
                return false;
            break;
        case Part::Kind::Extensible: return false;
        case Part::Kind::Value:
            if (part.text.contains(QChar(0)))
                return false;
            break;
        case Part::Kind::Open:
            if (i + 1 < m_parts.size() && m_parts.at(i + 1).kind == Part::Kind::Close)
                return false;
            break;
        default: break;
        }
    }
    return true;
}

// ">=" and "<=" keep their text with a blank on each side; every other comparator becomes " LIKE "
// and marks the following value as its pattern.
void Translation::replaceComparators()
{
    trace([] { return QStringLiteral("Suche '='"); });
    const qsizetype first = find(Part::Kind::Comparator);
    if (first < 0)
        return;
    trace([&] {
        return QStringLiteral("= gefunden an Pos: ")
               + QString::number(positionOf(first) + m_parts.at(first).text.indexOf(QLatin1Char('=')));
    });
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        Part &part = m_parts[i];
        if (part.kind != Part::Kind::Comparator)
            continue;
        // "(sn>=M*)" keeps " >= ", and M* is not marked, so replaceWildcards leaves its "*" alone.
        const bool ordering = part.text == QLatin1String(">=") || part.text == QLatin1String("<=");
        part = {Part::Kind::Keyword,
                ordering ? QLatin1Char(' ') + part.text + QLatin1Char(' ') : QStringLiteral(" LIKE ")};
        if (i + 1 < m_parts.size() && m_parts.at(i + 1).kind == Part::Kind::Value)
            m_parts[i + 1].pattern = !ordering;
    }
    trace([this] { return QStringLiteral("Ergebnis: ") + text(); });
}

// Inside a LIKE value only "*" changes; "%" and "_" of the client pass unchanged.
void Translation::replaceWildcards()
{
    trace([] { return QStringLiteral("Suche *"); });
    qsizetype first = -1;
    // The first pattern holding "*" is looked up only to trace its position; if there is none, no
    // pattern changes.
    for (qsizetype i = 0; i < m_parts.size() && first < 0; ++i) {
        if (m_parts.at(i).pattern && m_parts.at(i).text.contains(QLatin1Char('*')))
            first = i;
    }
    if (first < 0)
        return;
    trace([&] {
        return QStringLiteral("* gefunden an Pos: ")
               + QString::number(positionOf(first) + m_parts.at(first).text.indexOf(QLatin1Char('*')));
    });
    for (Part &part : m_parts) {
        if (part.pattern)
            part.text.replace(QLatin1Char('*'), QLatin1Char('%'));
    }
    trace([this] { return QStringLiteral("Ergebnis: ") + text(); });
}

// Each value becomes the content of one string literal, its quotes doubled. Where LIKE
// escapes with a backslash, a LIKE value's own backslashes are doubled too; an ordering
// comparison reads its literal as it is.
void Translation::openLiterals(LikeBackslash backslash)
{
    trace([] { return QStringLiteral("Suche LIKE"); });
    const qsizetype like = find(Part::Kind::Keyword, QStringLiteral(" LIKE "));
    if (like >= 0)
        trace([&] { return QStringLiteral("LIKE gefunden an Pos: ") + QString::number(positionOf(like) + 1); });
    if (!hasValues())
        return;
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        if (m_parts.at(i).kind != Part::Kind::Value)
            continue;
        m_parts[i].text.replace(QLatin1Char('\''), QStringLiteral("''"));
        if (backslash == LikeBackslash::Escapes && m_parts.at(i).pattern)
            m_parts[i].text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        // Inserting before the value moves it one index on, and ++i steps past it so it is not
        // handled twice.
        m_parts.insert(i, {Part::Kind::Keyword, QStringLiteral("UPPER('")});
        ++i;
    }
    trace([this] { return QStringLiteral("Ergebnis: ") + text(); });
}

void Translation::closeLiterals()
{
    trace([] { return QStringLiteral("Suche %)"); });
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        const Part &part = m_parts.at(i);
        // This loop only traces where the first value ending in "%" ends; the closing quotes are
        // added below.
        if (part.kind == Part::Kind::Value && part.text.endsWith(QLatin1Char('%'))) {
            trace([&] {
                return QStringLiteral("%) gefunden an Pos: ") + QString::number(positionOf(i) + part.text.size() - 1);
            });
            break;
        }
    }
    if (!hasValues())
        return;
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        if (m_parts.at(i).kind == Part::Kind::Value)
            m_parts.insert(++i, {Part::Kind::Keyword, QStringLiteral("')")});
    }
    trace([this] { return QStringLiteral("Ergebnis: ") + text(); });
}

QString Translation::finish()
{
    const QString condition = text();
    trace([&] { return QStringLiteral("Retval: ") + condition; });
    return condition;
}
} // namespace

std::optional<QString> TranslateLDAP2SQL(const QStringList &aAttributeList, const TLdapFilter &filter,
                                         const QStringList &slAttributes, const QStringList &slAssignedFields,
                                         TTraceSink *trace, LikeBackslash backslash)
{
    // Every item is one more comparison for each row of the table, all on the one
    // thread that answers every client: a long filter would keep the others waiting.
    const qsizetype items = filter.root() ? itemCount(*filter.root()) : 0;
    // A filter over the limit is refused before any part is copied, with one trace line when the
    // SQL trace is on.
    if (items > kMaxFilterItems) {
        if (trace && trace->isTraceSqlOn())
            trace->SendTraceSqlToClient(
                QStringLiteral("Fehler! Suchfilter mit mehr als %1 Einträgen wird nicht übersetzt!")
                    .arg(kMaxFilterItems));
        return std::nullopt;
    }
    // For "(cn=a*)" with cn mapped to s.Name the steps give "(UPPER(s.Name) LIKE UPPER('a%'))".
    Translation translation(filter, trace);
    translation.blankLastOperator();
    translation.replaceOperators();
    translation.replaceAttributes(aAttributeList, slAttributes, slAssignedFields);
    // std::nullopt means no condition at all. The comparator and literal steps run only on filters
    // whose every item passed, and they need this order: the pattern marks set by
    // replaceComparators steer both replaceWildcards and openLiterals.
    if (!translation.onlyMappedItems(slAssignedFields))
        return std::nullopt;
    translation.replaceComparators();
    translation.replaceWildcards();
    translation.openLiterals(backslash);
    translation.closeLiterals();
    return translation.finish();
}
