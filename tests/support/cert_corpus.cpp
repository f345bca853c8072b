/*
 * Gathers DER certificates along two paths: one converts PEM files, the other walks the signature
 * lists inside a variable store. A missing source gives an empty result, not an error, so a test
 * must itself check that it received something.
 */
#include "cert_corpus.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>

#include "boot_support.h"
#include "nv_le.h"

namespace nvtest {

std::vector<CorpusCert> ca_certificates() {
  std::vector<CorpusCert> out;
  const std::filesystem::path root = "/usr/share/ca-certificates";
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root, ec))
    if (e.path().extension() == ".crt") files.push_back(e.path());
  // Directory iteration order is unspecified; sorting keeps the corpus order the same between
  // runs.
  std::sort(files.begin(), files.end());
  for (const auto &f : files) {
    FILE *fp = std::fopen(f.c_str(), "r");
    if (!fp) continue;
    // Reads the first certificate in the file; files without a parseable one are skipped.
    X509 *x = PEM_read_X509(fp, nullptr, nullptr, nullptr);
    std::fclose(fp);
    if (!x) continue;
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) out.push_back({f.string(), std::vector<uint8_t>(der, der + n)});
    OPENSSL_free(der);
    X509_free(x);
  }
  return out;
}

std::vector<CorpusCert> key_database_certificates(const std::string &store_file) {
  static const uint8_t x509_guid[16] = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                                        0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
  std::vector<CorpusCert> out;
  std::optional<Bytes> store = ovmf_variable_store(store_file);
  if (!store) return out;
  for (const RefRecord &r : reference_records(*store, true)) {
    std::string name(r.name.begin(), r.name.end());
    if (name != "PK" && name != "KEK" && name != "db" && name != "dbx") continue;
    const Bytes &d = r.data;
    for (size_t at = 0; at + 28 <= d.size();) {
      uint32_t list = le32(&d[at + 16]), header = le32(&d[at + 20]), size = le32(&d[at + 24]);
      // Besides rejecting truncated lists, the minimum of 28 guarantees that the walk advances.
      if (list < 28 || at + list > d.size()) break;
      // Each signature starts with a 16-byte owner GUID, which is skipped. For list = 844, header
      // = 0 and size = 816, the certificate is the 800 bytes starting at at + 44.
      if (std::equal(x509_guid, x509_guid + 16, d.begin() + at) && size > 16 && 28 + header + size <= list) {
        const uint8_t *cert = &d[at + 28 + header + 16];
        out.push_back({store_file + ":" + name, std::vector<uint8_t>(cert, cert + size - 16)});
      }
      at += list;
    }
  }
  return out;
}

}  // namespace nvtest
