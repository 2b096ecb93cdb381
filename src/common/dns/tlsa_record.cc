/*
 * Computes the data of a TLSA record from a certificate file. Render packs the settings into a
 * fetch function and hands it to content_, which supplies the text that the record later gives
 * out. The fetch expands the path, loads the certificate, selects the part to match, hashes it if
 * asked and formats the result.
 */
#include "common/dns/tlsa_record.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "common/dns/template.h"
#include "common/tlsconfig/pem_files.h"
#include "platform/base/format.h"

namespace brinmor::common::dns {

namespace record = platform::record;

namespace {

Result<std::vector<uint8_t>> Digest(const EVP_MD* md, const std::vector<uint8_t>& data) {
  // The buffer has room for the longest digest and is cut to the length actually written, 32 bytes
  // for SHA-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return Error("dns: digest failed");
  out.resize(n);
  return out;
}

std::string Hex(const std::vector<uint8_t>& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high half comes first: 0xaf gives 'a' (10), then 'f' (15).
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Filled by position in Render, so the order of these equally typed fields matters.
struct Association {
  uint8_t usage, selector, matching_type;
};

Result<std::string> FetchCertificate(const std::string& path_template, Association a,
                                     const nlohmann::ordered_json& data) {
  BRINMOR_TRY_ASSIGN(std::string path, ExpandRecordTemplate(path_template, data));
  BRINMOR_TRY_ASSIGN(auto cert, common::tlsconfig::LoadX509CertFromFile(path));
  // Without this test, selector 2 would be handled as a public key and matching type 3 as unhashed
  // data. It runs after loading, so an unreadable file is reported first.
  if (a.selector > 1 || a.matching_type > 2) return Error(ErrBadMatchingTypeOrSelector);
  const std::vector<uint8_t> selected = a.selector == 0 ? cert.DER() : cert.PublicKeyDER();
  std::vector<uint8_t> matched = selected;
  if (a.matching_type == 1) {
    BRINMOR_TRY_ASSIGN(matched, Digest(EVP_sha256(), selected));
  } else if (a.matching_type == 2) {
    BRINMOR_TRY_ASSIGN(matched, Digest(EVP_sha512(), selected));
  }
  // Usage 3, selector 1 and matching type 1 give "3 1 1 " and 64 hex digits.
  return Sprintf("%d %d %d %v", a.usage, a.selector, a.matching_type, Hex(matched));
}

}  // namespace

std::string TLSARecord::RecordPrefix() const {
  // Port 25, "tcp" and the name "mx" give "_25._tcp.mx."; without a name it is "_25._tcp.".
  std::string prefix = Sprintf("_%d._%s.", Port, Proto);
  if (!Name.empty()) prefix += Name + ".";
  return prefix;
}

brinmor::Status TLSARecord::Render(const nlohmann::ordered_json& data) {
  const Association a{Usage, Selector, MatchingType};
  // Captured by value, so the function stays valid after this call returns; later changes to the
  // record's fields do not reach it.
  auto fetch = [path_template = CertPathTemplate, a, data] { return FetchCertificate(path_template, a, data); };
  return content_.Render(fetch, AutoRefresh, AutoRefreshPeriodSeconds * Second);
}

const record::Record<TLSARecord>& TLSARecord::Fields() {
  static const auto fields = record::Record<TLSARecord>()
      .Field(BRINMOR_FIELD(CertPathTemplate), "cert-path-template").Doc("template of the PEM certificate file's path")
      .Field(BRINMOR_FIELD(Name), "name").Doc("owner labels below _<port>._<proto>")
      .Field(BRINMOR_FIELD(Proto), "proto").Doc("protocol label, such as tcp")
      .Field(BRINMOR_FIELD(AutoRefreshPeriodSeconds), "auto-refresh-period-seconds")
      .Field(BRINMOR_FIELD(Port), "port")
      .Field(BRINMOR_FIELD(Selector), "selector").Doc("0: the whole certificate; 1: its public key")
      .Field(BRINMOR_FIELD(MatchingType), "matching-type").Doc("0: exact; 1: SHA-256; 2: SHA-512")
      .Field(BRINMOR_FIELD(Usage), "usage").Doc("certificate usage (RFC 6698)")
      .Field(BRINMOR_FIELD(AutoRefresh), "auto-refresh").Doc("read the certificate again every period");
  return fields;
}

}  // namespace brinmor::common::dns
