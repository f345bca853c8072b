#include "convert/authenticode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "convert/conventions.h"
#include "nv_le.h"

namespace nvtool {

namespace {

constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr size_t kCoffHeader = 20;
constexpr size_t kSectionHeader = 40;
constexpr uint32_t kCertificateDirectory = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY

}  // namespace

std::array<uint8_t, 32> authenticode_sha256(const std::vector<uint8_t> &f, const std::string &what) {
  auto bad = [&](const std::string &why) { return UsageError(what + " is not a PE/COFF image: " + why); };
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') throw bad("no MZ header");
  uint64_t pe = le32(f.data() + 0x3C);
  if (pe + 4 + kCoffHeader > f.size() || std::memcmp(f.data() + pe, "PE\0\0", 4) != 0) throw bad("no PE signature");
  const uint8_t *coff = f.data() + pe + 4;
  uint16_t sections = le16(coff + 2), opt_size = le16(coff + 16);
  uint64_t opt = pe + 4 + kCoffHeader;
  if (opt + opt_size > f.size() || opt_size < 2) throw bad("the optional header runs past the end");
  uint16_t magic = le16(f.data() + opt);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) throw bad("unknown optional header magic");
  bool plus = magic == kMagicPe32Plus;
  uint64_t count_at = opt + (plus ? 108 : 92), dirs = opt + (plus ? 112 : 96);
  if (count_at + 4 > opt + opt_size) throw bad("the optional header is too short");
  uint64_t checksum = opt + 64;
  uint32_t size_of_headers = le32(f.data() + opt + 60);
  uint32_t dir_count = le32(f.data() + count_at);
  bool has_cert_dir = dir_count > kCertificateDirectory && dirs + 8 * (kCertificateDirectory + 1) <= opt + opt_size;
  uint64_t cert_dir = dirs + 8 * kCertificateDirectory;
  uint64_t cert_size = has_cert_dir ? le32(f.data() + cert_dir + 4) : 0;
  uint64_t table = opt + opt_size;
  if (table + uint64_t(sections) * kSectionHeader > f.size() || size_of_headers > f.size() ||
      size_of_headers < table + uint64_t(sections) * kSectionHeader)
    throw bad("the headers run past the end");
  if (cert_size > f.size()) throw bad("the certificate table runs past the end");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  auto hash = [&](uint64_t from, uint64_t to) {
    if (to > from) EVP_DigestUpdate(md.get(), f.data() + from, to - from);
  };
  // The headers, without the checksum and the certificate table's entry.
  hash(0, checksum);
  if (has_cert_dir) {
    hash(checksum + 4, cert_dir);
    hash(cert_dir + 8, size_of_headers);
  } else {
    hash(checksum + 4, size_of_headers);
  }
  // The sections' raw data in file order.
  struct Raw {
    uint64_t at, size;
  };
  std::vector<Raw> raws;
  for (uint16_t i = 0; i < sections; ++i) {
    const uint8_t *s = f.data() + table + uint64_t(i) * kSectionHeader;
    uint64_t size = le32(s + 16), at = le32(s + 20);
    if (size == 0) continue;
    if (at + size > f.size()) throw bad("section " + std::to_string(i) + " runs past the end");
    raws.push_back({at, size});
  }
  std::sort(raws.begin(), raws.end(), [](const Raw &a, const Raw &b) { return a.at < b.at; });
  uint64_t hashed = size_of_headers;
  for (const Raw &r : raws) {
    hash(r.at, r.at + r.size);
    hashed += r.size;
  }
  // What follows the sections, but for the certificate table at the end.
  // Signing tools pad the file to 8 bytes before they append that table, and
  // the padding is hashed then; unsigned data is hashed as if padded, so that
  // a binary keeps its hash when it is signed (as hash-to-efi-sig-list does).
  if (f.size() > hashed + cert_size) {
    uint64_t end = f.size() - cert_size;
    hash(hashed, end);
    static const uint8_t zeros[8] = {};
    if (cert_size == 0 && (end - hashed) % 8) EVP_DigestUpdate(md.get(), zeros, 8 - (end - hashed) % 8);
  }
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), out.data(), &n);
  return out;
}

}  // namespace nvtool
