// A test PKI made at run time with OpenSSL and efitools: self-signed RSA-2048
// certificates and the EFI_SIGNATURE_LIST and .auth files that OS tools
// enrol, with fixed time stamps so that runs repeat.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nvtest {

class TestPki {
 public:
  using Bytes = std::vector<uint8_t>;
  // Keys PK, KEK, DB, Other (a certificate enrolled nowhere).
  TestPki();
  ~TestPki();
  TestPki(const TestPki &) = delete;
  TestPki &operator=(const TestPki &) = delete;

  static bool tools_available();

  std::filesystem::path dir() const { return dir_; }
  // DER certificate of a key.
  Bytes certificate(const std::string &key) const;
  // The signature list holding a key's certificate (cert-to-efi-sig-list).
  Bytes esl(const std::string &key, const std::string &owner = kOwner) const;
  // sign-efi-sig-list: `var` signed by `signer` over `payload` (an ESL, or
  // empty for a deletion) at `timestamp` ("YYYY-MM-DD HH:MM:SS").
  Bytes auth(const std::string &var, const Bytes &payload, const std::string &signer, const std::string &timestamp,
             bool append = false, const std::string &guid = "") const;
  // `guid`: the vendor GUID, for names other than PK, KEK, db, dbx, dbt, dbr.
  // A file under dir() with these bytes; its path.
  std::filesystem::path write(const std::string &name, const Bytes &data) const;

  static constexpr const char *kOwner = "a0baa8a3-041d-48a8-bc87-c36d121b5e3d";

 private:
  void run(const std::string &command) const;
  std::filesystem::path dir_;
};

}  // namespace nvtest
