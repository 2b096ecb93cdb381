/*
 * Maps the status document and its nested parts to JSON, with one table of members and keys for
 * each struct. A table is built on the first call of its Fields method and the same object is
 * handed out afterwards, so writing and reading a document share one layout. The order of the
 * Field calls is the order of keys in the written text, and OmitEmpty applies to the field named
 * just before it. Changing a key or the order here therefore changes the file format.
 */
#include "agent/status/document.h"

namespace brinmor::agent::status {

// Keys are written once here; they are the JSON names as they stand.
const platform::record::Record<ManagementInfo>& ManagementInfo::Fields() {
  // A function-local static is initialised once, even when several threads arrive together, and
  // lasts until the program ends, so the returned reference stays valid for callers that keep it.
  static const auto fields =
      platform::record::Record<ManagementInfo>().Field(BRINMOR_FIELD(ListenAddress), "listen_address");
  return fields;
}

const platform::record::Record<IdentityInfo>& IdentityInfo::Fields() {
  // signed_in has no OmitEmpty, so false is written out; waiting_since disappears when no time is
  // set.
  static const auto fields = platform::record::Record<IdentityInfo>()
                                 .Field(BRINMOR_FIELD(SignedIn), "signed_in")
                                 .Field(BRINMOR_FIELD(WaitingSince), "waiting_since")
                                 .OmitEmpty();
  return fields;
}

const platform::record::Record<Tunnel>& Tunnel::Fields() {
  // state, established and changed_at are written for every tunnel, while a tunnel without
  // endpoint, reason, retry time and URLs loses those four keys.
  static const auto fields = platform::record::Record<Tunnel>()
                                 .Field(BRINMOR_FIELD(ID), "id")
                                 .Field(BRINMOR_FIELD(Name), "name")
                                 .Field(BRINMOR_FIELD(Type), "type")
                                 .Field(BRINMOR_FIELD(Endpoint), "endpoint")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(State), "state")
                                 .Field(BRINMOR_FIELD(Established), "established")
                                 .Field(BRINMOR_FIELD(Reason), "reason")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(NextRetryAt), "next_retry_at")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(EndpointURLs), "endpoint_urls")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(ChangedAt), "changed_at");
  return fields;
}

const platform::record::Record<Document>& Document::Fields() {
  // ready is written even when false, and tunnels even when there are none, so readers can tell
  // both from a missing key.
  static const auto fields = platform::record::Record<Document>()
                                 .Field(BRINMOR_FIELD(SchemaVersion), "schema_version")
                                 .Field(BRINMOR_FIELD(InstanceID), "instance_id")
                                 .Field(BRINMOR_FIELD(PID), "pid")
                                 .Field(BRINMOR_FIELD(Hostname), "hostname")
                                 .Field(BRINMOR_FIELD(BootID), "boot_id")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(Version), "version")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(ConfigFile), "config_file")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(StartedAt), "started_at")
                                 .Field(BRINMOR_FIELD(UpdatedAt), "updated_at")
                                 .Field(BRINMOR_FIELD(Management), "management")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(Identity), "identity")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(Ready), "ready")
                                 .Field(BRINMOR_FIELD(ReadyErrors), "ready_errors")
                                 .OmitEmpty()
                                 .Field(BRINMOR_FIELD(Tunnels), "tunnels");
  return fields;
}

}  // namespace brinmor::agent::status
