// Real certificates for the parser and signature tests: the ca-certificates
// package's CA certificates and the X.509 certificates in the key databases
// (PK, KEK, db, dbx) of the ovmf package's Microsoft variable store.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nvtest {

struct CorpusCert {
  std::string origin;  // file, or store and variable
  std::vector<uint8_t> der;
};

// Every .crt below /usr/share/ca-certificates, as DER. Empty when the
// package is not installed.
std::vector<CorpusCert> ca_certificates();
// The first certificate of every EFI_CERT_X509_GUID signature list in the
// key databases of `store_file` (an OVMF_VARS firmware volume).
std::vector<CorpusCert> key_database_certificates(const std::string &store_file = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd");

}  // namespace nvtest
