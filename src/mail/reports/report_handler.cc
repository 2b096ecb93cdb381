/*
 * Ties each Config member to its setting name and help text in one table.
 */
#include "mail/reports/report_handler.h"

namespace brinmor::mail::reports {

const platform::record::Record<Config>& Config::Fields() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and concurrent first calls build it once.
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(MaxMessageBytes), "max-message-bytes")
          .Doc("the most bytes read from one message part, and the most its unpacked report may have")
          .Field(BRINMOR_FIELD(DatabasePath), "database-path")
          .Doc("the SQLite file of the report store; empty keeps the reports in memory")
          .Field(BRINMOR_FIELD(MaxReports), "max-reports")
          .Doc("the most reports kept in memory, the oldest going first; 0 or less means no bound");
  return fields;
}

}  // namespace brinmor::mail::reports
