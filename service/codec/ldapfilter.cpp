/*
 * Renders a TLdapFilterItem tree into the token list and text that TLdapFilter keeps. The
 * constructor starts at the root, renderList walks an and, or or not list and hands each child to
 * renderElement, which either recurses into a nested list or lets renderPrimitive write the five
 * tokens of one comparison. A flag passed down the recursion marks the path to the last item of
 * the whole filter, so that only the innermost list holding that item repeats its operator after
 * it.
 */
#include "ldapfilter.h"

namespace {

using Kind = TLdapFilterItem::Kind;
using TokKind = TFilterToken::Kind;

QString operatorOf(Kind kind)
{
    switch (kind) {
    case Kind::And: return QStringLiteral("&");
    case Kind::Or: return QStringLiteral("|");
    case Kind::Not: return QStringLiteral("!");
    default: return QString();
    }
}

// Joins the substring parts with "*": initial "Mei", any ["e"] and no final give "Mei*e*"; an
// absent initial or final leaves the star at that end open.
QString substringsValue(const TLdapFilterItem &item)
{
    QString value = item.strInitial.value_or(QString()) + QLatin1Char('*');
    for (const QString &part : item.slAny)
        value += part + QLatin1Char('*');
    return value + item.strFinal.value_or(QString());
}

// Attribute "cn", dn flag set and rule "r" give "cn:dn:r"; an empty attribute with a rule gives
// ":r".
QString extensiblePrefix(const TLdapFilterItem &item)
{
    QString text = item.strAttribute;
    if (item.boDnAttributes)
        text += QStringLiteral(":dn");
    if (!item.strMatchingRule.isEmpty())
        text += QLatin1Char(':') + item.strMatchingRule;
    return text;
}

void renderPrimitive(const TLdapFilterItem &item, QList<TFilterToken> &out)
{
    auto comparison = [&](TokKind attrKind, const QString &attr, const QString &cmp, const QString &value) {
        out << TFilterToken{TokKind::Open, QStringLiteral("(")} << TFilterToken{attrKind, attr}
            << TFilterToken{TokKind::Comparator, cmp} << TFilterToken{TokKind::Value, value}
            << TFilterToken{TokKind::Close, QStringLiteral(")")};
    };
    switch (item.kind) {
    case Kind::EqualityMatch: comparison(TokKind::Attribute, item.strAttribute, "=", item.strValue); break;
    case Kind::Substrings: comparison(TokKind::Attribute, item.strAttribute, "=", substringsValue(item)); break;
    case Kind::Present: comparison(TokKind::Attribute, item.strAttribute, "=", "*"); break;
    case Kind::GreaterOrEqual: comparison(TokKind::Attribute, item.strAttribute, ">=", item.strValue); break;
    case Kind::LessOrEqual: comparison(TokKind::Attribute, item.strAttribute, "<=", item.strValue); break;
    case Kind::ApproxMatch: comparison(TokKind::Attribute, item.strAttribute, "~=", item.strValue); break;
    case Kind::ExtensibleMatch: comparison(TokKind::Extensible, extensiblePrefix(item), ":=", item.strValue); break;
    // Lists write nothing here; renderElement sends them to renderList instead.
    default: break;
    }
}

void renderList(const TLdapFilterItem &list, bool holdsLastItem, QList<TFilterToken> &out);

// holdsLastItem: this element ends the whole filter text.
void renderElement(const TLdapFilterItem &item, bool holdsLastItem, QList<TFilterToken> &out)
{
    // A not writes no parentheses of its own; its one operand follows the "!" directly.
    if (item.kind == Kind::Not) {
        out << TFilterToken{TokKind::Operator, QStringLiteral("!")};
        renderList(item, holdsLastItem, out);
    } else if (item.isGroup()) {
        out << TFilterToken{TokKind::Open, QStringLiteral("(")};
        renderList(item, holdsLastItem, out);
        out << TFilterToken{TokKind::Close, QStringLiteral(")")};
    } else {
        renderPrimitive(item, out);
    }
}

void renderList(const TLdapFilterItem &list, bool holdsLastItem, QList<TFilterToken> &out)
{
    // For a not the operator is "!" as well, so a not on the path to the last item renders as
    // !(a=x)!.
    const TFilterToken op{TokKind::Operator, operatorOf(list.kind)};
    const size_t count = list.children.size();
    for (size_t i = 0; i < count; ++i) {
        const TLdapFilterItem &child = list.children[i];
        const bool last = i + 1 == count;
        renderElement(child, holdsLastItem && last, out);
        // The operator goes between siblings and, on the path to the last item, after a last child
        // that is a comparison; a last child that is a list writes it inside its own parentheses
        // instead. And [a, Or [b, c]] thus renders (a=x)&((b=y)|(c=z)|), and an empty list writes
        // nothing.
        if (!last || (holdsLastItem && !child.isGroup()))
            out << op;
    }
}
} // namespace

TLdapFilter::TLdapFilter(TLdapFilterItem root, bool trailingBlank) : m_root(std::move(root))
{
    // The outermost element writes no parentheses of its own.
    if (m_root->kind == Kind::Not)
        m_tokens << TFilterToken{TokKind::Operator, QStringLiteral("!")};
    if (m_root->isGroup())
        renderList(*m_root, true, m_tokens);
    else
        renderPrimitive(*m_root, m_tokens);
    if (trailingBlank)
        m_tokens << TFilterToken{TokKind::Blank, QStringLiteral(" ")};
    for (const TFilterToken &token : m_tokens)
        m_text += token.text;
}
