#pragma once

#include "dbtypes.h"

#include <QList>
#include <QString>
#include <QVariant>

// The five shared tables of VundKfg and VundSrv, declared once: creation, the upgrade of
// an older MLinkLdap and the cut of texts to their width all work from these definitions.
namespace configdb {

inline constexpr const char *kMLinkTcp = "MLinkTcp";
inline constexpr const char *kMLinkLdap = "MLinkLdap";
inline constexpr const char *kMIpAccLocal = "MIpAccLocal";
inline constexpr const char *kMLocalKfg = "MLocalKfg";
inline constexpr const char *kMLdapTraffic = "MLdapTraffic";

// The fields that the programs read and write by name, beside the layouts below.
namespace field {
inline constexpr const char *kID = "ID";
inline constexpr const char *kIpAddress = "IpAddress"; // MIpAccLocal and MLdapTraffic
inline constexpr const char *kCId = "CId";
inline constexpr const char *kMId = "MId";
inline constexpr const char *kLocalID = "LocalID";
inline constexpr const char *kRequest = "Request";
inline constexpr const char *kAnswer = "Answer";
inline constexpr const char *kDelay = "Delay";
inline constexpr const char *kSearchString = "SearchString";
inline constexpr const char *kRecordCount = "RecordCount";
} // namespace field

// The five layouts in the order of the set-up: MLinkTcp, MLinkLdap, MIpAccLocal,
// MLocalKfg, MLdapTraffic.
const QList<qv::TableDef> &sharedTables();
// Raises qv::Exception for a name that is not one of the five.
const qv::TableDef &tableLayout(const QString &tableName);

// The default row a new table receives, values in field order (9 for MLinkTcp, 14 for
// MLinkLdap, 10 for MLocalKfg); empty for MIpAccLocal and MLdapTraffic.
QVariantList defaultRow(const QString &tableName);

// The fields that newer versions added to MLinkLdap, with their 0-based positions
// (14 to 24), in the order the upgrade inserts them.
struct UpgradeField
{
    int position;
    qv::FieldDef field;
};
QList<UpgradeField> linkLdapUpgradeFields();

// The example site of the default dialling profile.
inline constexpr const char *kDefaultAreaCode = "30";
inline constexpr const char *kDefaultBaseNumber = "123456";

} // namespace configdb
