#pragma once

#include "ldapfilter.h"

#include <QString>
#include <QStringList>
#include <optional>

class TTraceSink;

// Turns a rendered search filter into the SQL condition of the profile's template.
//
// aAttributeList: the requested attribute names in request order; slAttributes and
// slAssignedFields: the profile's mapping (LDAP name, SQL column expression, paired
// by line; names looked up ignoring letter case). Every step goes to the SQL trace.
//
// Each item becomes UPPER(column) compared with UPPER('value'): LIKE for equality,
// substrings, presence and approxMatch ("*" becomes "%"), >= and <= for the
// ordering filters. "&", "|", "!" become AND, OR, NOT; the operator after the last
// item is blanked. Client values reach the SQL only inside one string literal,
// quotes doubled. No condition (std::nullopt) when an item's attribute does not
// become exactly UPPER over a column of the mapping (not requested, not mapped,
// other letter case), for an extensibleMatch, an empty nested list, or a value
// holding a NUL character, or for a filter of more than kMaxFilterItems items.
//
// A value compares literally on both engines: SQLite's LIKE reads a backslash as an ordinary
// character, PostgreSQL's as its escape character, so for PostgreSQL (Escapes) each backslash
// of a LIKE value is doubled inside its literal. The statement keeps its shape.
enum class LikeBackslash { Ordinary, Escapes };
std::optional<QString> TranslateLDAP2SQL(const QStringList &aAttributeList, const TLdapFilter &filter,
                                         const QStringList &slAttributes, const QStringList &slAssignedFields,
                                         TTraceSink *trace, LikeBackslash backslash = LikeBackslash::Ordinary);
