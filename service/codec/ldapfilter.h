#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// The most items (comparisons) one filter may hold, in nested lists or not. The
// codec reads no further than one item beyond it, and a longer filter is not
// translated.
constexpr int kMaxFilterItems = 64;

// A search filter as the codec read it from the request. The items are kept with
// the filter text so that the translation to SQL never has to read client values
// back out of the text.
struct TLdapFilterItem
{
    enum class Kind {
        And,
        Or,
        Not,
        EqualityMatch,
        Substrings,
        GreaterOrEqual,
        LessOrEqual,
        Present,
        ApproxMatch,
        ExtensibleMatch
    };

    Kind kind = Kind::And;
    QString strAttribute;              // attribute description; the type of an extensibleMatch (may be empty)
    QString strValue;                  // assertion value of equality, ordering, approx and extensible items
    std::optional<QString> strInitial; // substrings parts
    QStringList slAny;
    std::optional<QString> strFinal;
    QString strMatchingRule;               // extensibleMatch only
    bool boDnAttributes = false;           // extensibleMatch only
    std::vector<TLdapFilterItem> children; // and, or: any number; not: exactly one

    bool isGroup() const { return kind == Kind::And || kind == Kind::Or || kind == Kind::Not; }
};

// One piece of the filter text. Only Attribute, Extensible and Value pieces hold
// client text; everything else is written by the rendering.
struct TFilterToken
{
    enum class Kind {
        Open,       // "(" of an item or of a nested list
        Close,      // ")"
        Attribute,  // attribute description of an item
        Extensible, // attribute, dn flag and matching rule of an extensibleMatch
        Comparator, // "=", ">=", "<=", "~=", ":="
        Value,      // the value of an item, with the "*" marks of substrings and presence
        Operator,   // "&", "|", "!"
        Blank       // " " after the key-value search's number filter
    };

    Kind kind;
    QString text;

    bool operator==(const TFilterToken &other) const = default;
};

// The filter text and the items it was rendered from, travelling together.
//
// Rendering: every item is "(" attribute comparator value ")"; the items of an and
// or or list are joined by "&" or "|"; a nested list stands in parentheses; a not
// is "!" before its operand. The operator of the list that holds the last item of
// the whole filter is also written after that item (it joins nothing and the
// translation blanks it), as the text form has always ended: (a=x)&(b=y)& .
class TLdapFilter
{
public:
    TLdapFilter() = default;
    // trailingBlank: the key-value search marks its number filter with a blank at the end.
    explicit TLdapFilter(TLdapFilterItem root, bool trailingBlank = false);

    bool isEmpty() const { return m_text.isEmpty(); }
    const QString &text() const { return m_text; }
    const std::optional<TLdapFilterItem> &root() const { return m_root; }
    const QList<TFilterToken> &tokens() const { return m_tokens; }

private:
    std::optional<TLdapFilterItem> m_root;
    QList<TFilterToken> m_tokens;
    QString m_text;
};
