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

// The fields that the programs and their tests read and write by name, beside the layouts
// below; a name that two tables share is one constant.
namespace field {
// MLinkTcp (the console) and MLinkLdap (the LDAP profiles).
inline constexpr const char *kBeschreibung = "Beschreibung";
inline constexpr const char *kPort = "Port";
inline constexpr const char *kAccIpToReceive = "AccIpToReceive";
inline constexpr const char *kService = "Service";
// MLinkTcp.
inline constexpr const char *kClientType = "ClientType";
inline constexpr const char *kServerTn = "ServerTn";
inline constexpr const char *kPortTn = "PortTn";
inline constexpr const char *kSendForEnter = "SendForEnter";
inline constexpr const char *kSendForExit = "SendForExit";
// MLinkLdap.
inline constexpr const char *kProfil = "Profil";
inline constexpr const char *kAdresse = "Adresse";
inline constexpr const char *kHost = "Host";
inline constexpr const char *kHoldConnection = "HoldConnection";
inline constexpr const char *kAttributes = "Attributes";
inline constexpr const char *kAssignedFields = "AssignedFields";
inline constexpr const char *kSQL = "SQL";
inline constexpr const char *kNotiz = "Notiz";
inline constexpr const char *kDelayRetval = "DelayRetval";
inline constexpr const char *kMaxRetval = "MaxRetval";
inline constexpr const char *kSSLAuthenticateClients = "SSLAuthenticateClients";
inline constexpr const char *kSSLCertStore = "SSLCertStore";
inline constexpr const char *kSSLCertStorePassword = "SSLCertStorePassword";
inline constexpr const char *kSSLCertStoreType = "SSLCertStoreType";
inline constexpr const char *kSSLCertSubject = "SSLCertSubject";
inline constexpr const char *kSSLStartMode = "SSLStartMode";
inline constexpr const char *kSettings = "Settings";
inline constexpr const char *kReplaceUmlaute = "ReplaceUmlaute";
inline constexpr const char *kVundSearch = "VundSearch";
inline constexpr const char *kMaxRowCount = "MaxRowCount";
inline constexpr const char *kLog = "Log";
// MIpAccLocal (IpAddress below).
inline constexpr const char *kIdLocalProfil = "IdLocalProfil";
inline constexpr const char *kNameLocalProfil = "NameLocalProfil";
// MLocalKfg (ID below).
inline constexpr const char *kProfilname = "Profilname";
inline constexpr const char *kAktiv = "Aktiv";
inline constexpr const char *kCountryCode = "CountryCode";
inline constexpr const char *kAreaCode = "AreaCode";
inline constexpr const char *kBaseNumber = "BaseNumber";
inline constexpr const char *kPrefixInt = "PrefixInt";
inline constexpr const char *kPrefixNat = "PrefixNat";
inline constexpr const char *kLineCode = "LineCode";
inline constexpr const char *kNumberOfDigits = "NumberOfDigits";
// MLdapTraffic.
inline constexpr const char *kID = "ID";               // MLocalKfg and MLdapTraffic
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
