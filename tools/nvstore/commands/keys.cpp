#include "commands/keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "commands/cert.h"
#include "convert/conventions.h"
#include "convert/auth_write.h"
#include "convert/authenticode.h"
#include "convert/signature_list.h"
#include "convert/decode.h"
#include "convert/export.h"
#include "host/guid_text.h"
#include "session/image.h"

namespace nvtool {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr uint32_t kKeyAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr EFI_GUID kDeploymentModeGuid = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
// The ovmf package's store enrolled with Microsoft's keys: the source of the
// Microsoft KEK and db certificates.
constexpr const char *kMicrosoftStore = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
// The SHA-256 of no bytes: the placeholder entry of a dbx that revokes nothing.
constexpr std::array<uint8_t, 32> kEmptySha256 = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                                  0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                                  0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

struct KeyVar {
  const char *label;
  std::u16string name;
  EFI_GUID guid;
};
const KeyVar kPK{"PK", u"PK", EFI_GLOBAL_VARIABLE_GUID};
const KeyVar kKEK{"KEK", u"KEK", EFI_GLOBAL_VARIABLE_GUID};
const KeyVar kDb{"db", u"db", kImageSecurityDatabaseGuid};
const KeyVar kDbx{"dbx", u"dbx", kImageSecurityDatabaseGuid};
const KeyVar kDbt{"dbt", u"dbt", kImageSecurityDatabaseGuid};
const KeyVar kDbr{"dbr", u"dbr", kImageSecurityDatabaseGuid};

const KeyVar &key_var(const std::string &label) {
  for (const KeyVar *v : {&kPK, &kKEK, &kDb, &kDbx})
    if (label == v->label) return *v;
  throw UsageError("no key variable " + label + " (db, dbx or KEK)");
}

std::string full_name(const std::u16string &name, const EFI_GUID &guid) {
  return ucs2_to_utf8(name) + "-" + guid_str(guid);
}

std::vector<uint8_t> file_read(const std::string &path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw UsageError("cannot read " + path + ": not a file");
  return image_read(path);
}

size_t entry_count(const Bytes &payload) {
  size_t n = 0;
  for (const SignatureList &l : esl_parse(payload, "payload")) n += l.entries.size();
  return n;
}

std::string entries_text(size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// A certificate the firmware's own parser takes, as one X.509 list.
Bytes certificate_list(const EFI_GUID &owner, const Bytes &der, const std::string &what) {
  if (cert_json(der).is_null())
    throw UsageError(what + ": the firmware's certificate parser refuses this certificate (nvstore cert shows why)");
  return esl_x509(owner, der);
}

// A file given for a key database: an X.509 certificate (PEM or DER), or
// signature lists as cert-to-efi-sig-list and hash-to-efi-sig-list write them.
Bytes certificate_or_lists(const std::string &path, const EFI_GUID &owner) {
  Bytes b = file_read(path);
  static const char pem[] = "-----BEGIN";
  bool is_pem = b.size() >= sizeof pem - 1 && std::memcmp(b.data(), pem, sizeof pem - 1) == 0;
  if (is_pem) return certificate_list(owner, certificate_der(certificate_load(path).get()), path);
  std::optional<std::vector<SignatureList>> lists;
  try {
    lists = esl_parse(b, path);
  } catch (const UsageError &) {
    // Not lists: perhaps a DER certificate.
  }
  bool known = lists.has_value();
  if (lists)
    for (const SignatureList &l : *lists) known = known && signature_type_name(l.type) != guid_str(l.type);
  if (known) {
    for (const SignatureList &l : *lists)
      if (guid_same(l.type, kCertX509Guid) && !l.entries.empty() && cert_json(l.entries[0].data).is_null())
        throw UsageError(path + ": the firmware's certificate parser refuses the first certificate of a list");
    return b;
  }
  const unsigned char *p = b.data();
  if (X509 *c = d2i_X509(nullptr, &p, long(b.size()))) {
    X509_free(c);
    if (p == b.data() + b.size()) return certificate_list(owner, b, path);
  }
  throw UsageError(path + " is neither an X.509 certificate (PEM or DER) nor a signature list");
}

// The Microsoft entries of the ovmf package's enrolled store: the lists of
// KEK and of db whose entries Microsoft owns, as the file holds them.
struct MicrosoftLists {
  Bytes kek, db;
};
MicrosoftLists microsoft_lists() {
  const char *env = std::getenv("NVSTORE_MS_VARS");
  std::string path = env && *env ? env : kMicrosoftStore;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    throw UsageError("--microsoft reads the Microsoft certificates from " + path +
                     ", which is not there (install the Debian package ovmf)");
  MicrosoftLists out;
  for (const StoreVariable &v : ovmf_store_read(image_read(path), path)) {
    Bytes *into = v.name == u"KEK" && guid_same(v.guid, EFI_GLOBAL_VARIABLE_GUID)   ? &out.kek
                  : v.name == u"db" && guid_same(v.guid, kImageSecurityDatabaseGuid) ? &out.db
                                                                                    : nullptr;
    if (!into) continue;
    for (const SignatureList &l : esl_parse(v.data, path + ": " + ucs2_to_utf8(v.name))) {
      bool ms = !l.entries.empty();
      for (const SignatureEntry &e : l.entries) ms = ms && guid_same(e.owner, kMicrosoftOwnerGuid);
      if (ms) into->insert(into->end(), l.bytes.begin(), l.bytes.end());
    }
  }
  if (out.kek.empty() || out.db.empty())
    throw UsageError(path + " holds no Microsoft entries in KEK and db (is it the enrolled .ms.fd store?)");
  return out;
}

// Signed writes of key variables in one session. Each write's time stamp is
// newer than the stored one; what was there before is kept so that a set of
// writes can be taken back.
class KeyWriter {
 public:
  KeyWriter(Session &s, const BootOptions &b) : s_(s), stamps_(auth_stamps(b)) {}

  EFI_STATUS write(const KeyVar &v, const Bytes &payload, const Signer &signer, bool append = false,
                   std::optional<EfiTime> time = std::nullopt) {
    return write(v.name, v.guid, kKeyAttrs, payload, signer, append, time);
  }

  EFI_STATUS write(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs, const Bytes &payload,
                   const Signer &signer, bool append, std::optional<EfiTime> time) {
    uint64_t &stamp = stamps_[{ucs2_to_utf8(name), guid_str(guid)}];
    // An append may be older than the stored stamp (the firmware keeps the
    // later one); any other write must be newer.
    if (append && !time) time = auth_time_after(0);
    if (!time || (!append && auth_time_seconds(*time) <= stamp)) time = auth_time_after(stamp);
    if (append) attrs |= EFI_VARIABLE_APPEND_WRITE;
    Done d{name, guid, false, {}};
    uint32_t old_attrs = 0;
    d.existed = s_.get(name, guid, &old_attrs, &d.old) == EFI_SUCCESS;
    EFI_STATUS st = s_.set(name, guid, attrs, auth_signed_write(name, guid, attrs, *time, payload, signer));
    if (EFI_ERROR(st)) return st;
    stamp = std::max(stamp, auth_time_seconds(*time));
    done_.push_back(std::move(d));
    return st;
  }

  // Puts back what the writes of this writer replaced, the last first. Only
  // possible while no signature is checked (Setup mode).
  void undo(const Signer &signer) {
    std::vector<Done> done = std::move(done_);
    for (auto it = done.rbegin(); it != done.rend(); ++it)
      write(it->name, it->guid, kKeyAttrs, it->existed ? it->old : Bytes{}, signer, false, std::nullopt);
    done_.clear();
  }

 private:
  struct Done {
    std::u16string name;
    EFI_GUID guid;
    bool existed;
    Bytes old;
  };
  Session &s_;
  std::map<std::pair<std::string, std::string>, uint64_t> stamps_;
  std::vector<Done> done_;
};

std::optional<Bytes> read_var(Session &s, const std::u16string &name, const EFI_GUID &guid) {
  uint32_t attrs = 0;
  Bytes d;
  if (s.get(name, guid, &attrs, &d) != EFI_SUCCESS) return std::nullopt;
  return d;
}

bool pk_present(Session &s) {
  std::optional<Bytes> pk = read_var(s, kPK.name, kPK.guid);
  return pk && !pk->empty();
}

// The mode as the firmware keeps it; nullopt when the image holds no record of it.
std::optional<uint8_t> deployment_mode(Session &s) {
  std::optional<Bytes> m = read_var(s, u"DeploymentModeNv", kDeploymentModeGuid);
  if (!m || m->empty()) return std::nullopt;
  return (*m)[0];
}

std::string mode_name(uint8_t m) {
  switch (m) {
    case 0: return "User mode";
    case 1: return "Setup mode";
    case 2: return "Audit mode";
    case 3: return "Deployed mode";
    default: return "mode " + std::to_string(m);
  }
}

// Setup mode, or a UsageError that says why a whole enrolment cannot be made.
void require_setup_mode(Session &s, const char *what) {
  std::optional<uint8_t> m = deployment_mode(s);
  if (pk_present(s))
    throw UsageError(std::string(what) + ": PK is enrolled (" + mode_name(m && *m == 3 ? 3 : 0) +
                     "); enrolling needs Setup mode. Change keys with nvstore keys add, "
                     "or delete PK with a write signed by its key first");
  if (m && *m != 0 && *m != 1)
    throw UsageError(std::string(what) + ": the platform is in " + mode_name(*m) +
                     ", where the firmware refuses a new PK");
}

std::string status_hint(const std::string &var, EFI_STATUS st) {
  if (st == EFI_SECURITY_VIOLATION) {
    if (var == "KEK" || var == "PK")
      return " (the firmware did not accept the signature: " + var + " is signed with PK's key)";
    return " (the firmware did not accept the signature: " + var +
           " is signed with a key whose certificate is in KEK, or with PK's)";
  }
  if (st == EFI_INVALID_PARAMETER) return " (the firmware refused the signature lists or the attributes)";
  if (st == EFI_UNSUPPORTED)
    return " (the firmware verifies no authenticated write: its signature services were not bound at start, "
           "which happens when SecureBootSetup is missing)";
  if (st == EFI_OUT_OF_RESOURCES) return " (the store has no room for it)";
  return "";
}

// The subject of the first certificate of a payload that the firmware's own
// parser refuses, for the message of a refused write.
std::optional<std::string> refused_certificate(const Bytes &payload) {
  try {
    for (const SignatureList &l : esl_parse(payload, "payload"))
      if (guid_same(l.type, kCertX509Guid) && !l.entries.empty() && cert_json(l.entries[0].data).is_null()) {
        const unsigned char *p = l.entries[0].data.data();
        std::unique_ptr<X509, decltype(&X509_free)> c(d2i_X509(nullptr, &p, long(l.entries[0].data.size())), X509_free);
        char *name = c ? X509_NAME_oneline(X509_get_subject_name(c.get()), nullptr, 0) : nullptr;
        std::string subject = name ? name : "(not X.509)";
        OPENSSL_free(name);
        return subject;
      }
  } catch (const UsageError &) {
    // Lists that do not parse: the status says enough.
  }
  return std::nullopt;
}

// The SecureBoot value the platform states at its end of DXE, from a new boot.
std::optional<uint8_t> secure_boot_next_boot(Session &s) {
  if (EFI_ERROR(s.reset()) || EFI_ERROR(s.end_of_dxe())) return std::nullopt;
  std::optional<Bytes> v = read_var(s, u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

void report_mode(Session &s, std::ostream &out) {
  bool user = pk_present(s);
  std::optional<uint8_t> sb = secure_boot_next_boot(s);
  out << (user ? "User mode" : "Setup mode");
  if (sb) out << "; SecureBoot is " << int(*sb) << " at the end of DXE";
  if (user && sb && *sb == 0) out << " (the Secure Boot switch, byte 0 of SecureBootSetup, is off)";
  out << "\n";
}

// One entry of a key variable as `list` shows it.
struct EntryView {
  std::string label;  // db-1: variable and position
  std::string type;
  std::string owner;
  json cert;  // subject, issuer, not_before, not_after for certificates
  Bytes data;
  std::string sha256;  // of the certificate's DER, or the hash itself
};

std::vector<EntryView> entries_of(const KeyVar &v, const Bytes &data) {
  std::vector<EntryView> out;
  std::vector<SignatureList> lists = esl_parse(data, v.label);
  std::optional<json> decoded = decode_variable(v.name, v.guid, data);
  size_t n = 0;
  for (size_t li = 0; li < lists.size(); ++li) {
    for (size_t ei = 0; ei < lists[li].entries.size(); ++ei) {
      const SignatureEntry &e = lists[li].entries[ei];
      EntryView ev;
      ev.label = std::string(v.label) + "-" + std::to_string(n++);
      ev.type = signature_type_name(lists[li].type);
      ev.owner = guid_str(e.owner);
      ev.data = e.data;
      if (guid_same(lists[li].type, kCertX509Guid)) {
        if (decoded && decoded->contains("lists")) ev.cert = (*decoded)["lists"][li]["signatures"][ei];
        unsigned char md[32];
        EVP_Digest(e.data.data(), e.data.size(), md, nullptr, EVP_sha256(), nullptr);
        ev.sha256 = hex_str(md, 32);
      } else {
        ev.sha256 = hex_str(e.data.data(), e.data.size());
      }
      out.push_back(std::move(ev));
    }
  }
  return out;
}

}  // namespace

bool is_key_variable(const std::u16string &name, const EFI_GUID &guid) {
  if (guid_same(guid, kImageSecurityDatabaseGuid)) return true;
  return guid_same(guid, EFI_GLOBAL_VARIABLE_GUID) && (name == u"PK" || name == u"KEK");
}

struct KeysCommands::Prepared {
  // enroll
  std::optional<Signer> pk_signer, kek_signer, db_signer;  // KEK and db only when generated
  Bytes pk_list, kek_lists, db_lists, dbx_lists;
  // add
  std::optional<Signer> signer;
  Bytes payload;
  std::string what;
};

void KeysCommands::add(CLI::App &app) {
  keys = app.add_subcommand("keys", "Secure Boot provisioning: enrol keys, add signed updates, extract and list them");
  keys->require_subcommand(1);
  keys->footer("Every key goes in as a time-based authenticated write signed here, which the firmware verifies.\n"
               "See docs/secure-boot.md (Provisioning) and docs/cli.md.");

  enroll = keys->add_subcommand("enroll", "Enrol db, dbx, KEK and PK (last) in Setup mode; ends in User mode");
  auto *gen = enroll->add_option("--generate", generate_dir,
                                 "Make a test PKI in DIR (PK, KEK and db: RSA-2048 keys and certificates in PEM) and "
                                 "enrol it");
  auto *o_pk = enroll->add_option("--pk", pk, "PK certificate (PEM or DER)");
  auto *o_pk_key = enroll->add_option("--pk-key", pk_key, "PK's private key (PEM or DER); it signs every write");
  enroll->add_option("--kek", kek, "KEK certificate or signature list (repeatable)");
  enroll->add_option("--db", db, "db certificate or signature list (repeatable)");
  enroll->add_option("--dbx", dbx, "dbx signature list (repeatable; default: one placeholder hash)");
  enroll->add_flag("--microsoft", microsoft,
                   "Also enrol the Microsoft KEK CA and the two Microsoft db CAs, read from the ovmf package's "
                   "OVMF_VARS_4M.ms.fd");
  enroll->add_option("--owner", owner, "Owner GUID of the entries made here (default " + guid_str(kToolOwnerGuid) + ")");
  gen->excludes(o_pk)->excludes(o_pk_key);

  add_cmd = keys->add_subcommand("add", "A signed update of db, dbx or KEK");
  add_cmd->add_option("VARIABLE", variable, "db, dbx or KEK")->required()->check(CLI::IsMember({"db", "dbx", "KEK"}));
  auto *o_in = add_cmd->add_option("FILE", input, "Certificate (PEM or DER) or signature list");
  auto *o_hash = add_cmd->add_option("--hash", hash_file, "PE/COFF image: add its Authenticode SHA-256");
  o_in->excludes(o_hash);
  add_cmd->add_option("--key", key, "Private key that signs: KEK's for db and dbx, PK's for KEK")->required();
  add_cmd->add_option("--cert", cert, "The signing key's certificate")->required();
  add_cmd->add_flag("--append", append, "Add to what the variable holds (without: the variable holds only this)");
  add_cmd->add_option("--owner", owner, "Owner GUID of the entry (default " + guid_str(kToolOwnerGuid) + ")");

  extract = keys->add_subcommand("extract", "Write the certificates of PK, KEK, db and dbx as DER files, and the hashes");
  extract->add_option("DIR", extract_dir, "Output directory (created when missing)")->required();
  extract->add_flag("--force", force, "Write into a directory that is not empty");

  list = keys->add_subcommand("list", "One line per entry of PK, KEK, db, dbx, dbt and dbr; reads only");
  list->add_flag("--json", as_json, "JSON output");
}

bool KeysCommands::chosen() const { return keys != nullptr && keys->parsed(); }

void KeysCommands::check_args() {
  p_ = std::make_shared<Prepared>();
  EFI_GUID own = kToolOwnerGuid;
  if (!owner.empty()) {
    std::optional<EFI_GUID> g = nvhost::guid_from_text(owner);
    if (!g) throw UsageError("--owner: not a GUID: " + owner);
    own = *g;
  }
  if (enroll->parsed()) {
    if (generate_dir.empty() && (pk.empty() || pk_key.empty()))
      throw UsageError("keys enroll needs --generate DIR, or --pk CERT with --pk-key KEY");
    if (!generate_dir.empty() && (!kek.empty() || !db.empty()))
      throw UsageError("keys enroll --generate makes its own KEK and db; give --kek and --db with --pk instead");
    if (!generate_dir.empty()) {
      std::error_code ec;
      if (fs::exists(generate_dir, ec) && !fs::is_directory(generate_dir, ec))
        throw UsageError(generate_dir + " is not a directory");
      for (const char *f : {"PK.key", "PK.crt", "KEK.key", "KEK.crt", "db.key", "db.crt"})
        if (fs::exists(fs::path(generate_dir) / f, ec))
          throw UsageError((fs::path(generate_dir) / f).string() + " exists; keys enroll --generate never overwrites keys");
      p_->pk_signer = signer_generate("nvstore test PK");
      p_->kek_signer = signer_generate("nvstore test KEK");
      p_->db_signer = signer_generate("nvstore test db");
      p_->kek_lists = certificate_list(own, p_->kek_signer->cert_der, "KEK");
      p_->db_lists = certificate_list(own, p_->db_signer->cert_der, "db");
    } else {
      p_->pk_signer = signer_load(pk_key, pk);
      for (const std::string &f : kek) {
        Bytes l = certificate_or_lists(f, own);
        p_->kek_lists.insert(p_->kek_lists.end(), l.begin(), l.end());
      }
      for (const std::string &f : db) {
        Bytes l = certificate_or_lists(f, own);
        p_->db_lists.insert(p_->db_lists.end(), l.begin(), l.end());
      }
    }
    p_->pk_list = certificate_list(own, p_->pk_signer->cert_der, "PK");
    for (const std::string &f : dbx) {
      Bytes l = certificate_or_lists(f, own);
      p_->dbx_lists.insert(p_->dbx_lists.end(), l.begin(), l.end());
    }
    if (dbx.empty()) p_->dbx_lists = esl_sha256(own, {kEmptySha256});
    if (microsoft) {
      MicrosoftLists ms = microsoft_lists();
      p_->kek_lists.insert(p_->kek_lists.end(), ms.kek.begin(), ms.kek.end());
      p_->db_lists.insert(p_->db_lists.end(), ms.db.begin(), ms.db.end());
    }
    return;
  }
  if (add_cmd->parsed()) {
    if (input.empty() == hash_file.empty()) throw UsageError("keys add needs one of FILE and --hash PE-FILE");
    p_->signer = signer_load(key, cert);
    if (!hash_file.empty()) {
      std::array<uint8_t, 32> h = authenticode_sha256(file_read(hash_file), hash_file);
      p_->payload = esl_sha256(own, {h});
      p_->what = "the Authenticode SHA-256 of " + hash_file + " (" + hex_str(h.data(), h.size()) + ")";
    } else {
      p_->payload = certificate_or_lists(input, own);
      p_->what = entries_text(entry_count(p_->payload)) + " from " + input;
    }
    return;
  }
  if (extract->parsed()) {
    std::error_code ec;
    if (fs::exists(extract_dir, ec)) {
      if (!fs::is_directory(extract_dir, ec)) throw UsageError(extract_dir + " is not a directory");
      if (!force && !fs::is_empty(extract_dir, ec))
        throw UsageError(extract_dir + " is not empty; use --force to write into it");
    }
  }
}

int KeysCommands::execute(Session &s, const BootOptions &b, std::ostream &out, std::ostream &err) {
  if (enroll->parsed()) {
    require_setup_mode(s, "keys enroll");
    std::vector<std::string> written;
    if (!generate_dir.empty()) {
      fs::create_directories(generate_dir);
      auto at = [&](const char *f) { return (fs::path(generate_dir) / f).string(); };
      signer_write_pem(*p_->pk_signer, at("PK.key"), at("PK.crt"));
      signer_write_pem(*p_->kek_signer, at("KEK.key"), at("KEK.crt"));
      signer_write_pem(*p_->db_signer, at("db.key"), at("db.crt"));
      for (const char *f : {"PK.key", "PK.crt", "KEK.key", "KEK.crt", "db.key", "db.crt"}) written.push_back(at(f));
    }
    // The databases signed by KEK's key where there is one, KEK and PK by
    // PK's; PK last, which ends Setup mode.
    const Signer &pk_signer = *p_->pk_signer;
    const Signer &db_signer = p_->kek_signer ? *p_->kek_signer : pk_signer;
    struct Step {
      const KeyVar &v;
      const Bytes &payload;
      const Signer &signer;
    };
    std::vector<Step> steps;
    if (!p_->db_lists.empty()) steps.push_back({kDb, p_->db_lists, db_signer});
    steps.push_back({kDbx, p_->dbx_lists, db_signer});
    if (!p_->kek_lists.empty()) steps.push_back({kKEK, p_->kek_lists, pk_signer});
    steps.push_back({kPK, p_->pk_list, pk_signer});
    KeyWriter w(s, b);
    for (const Step &st : steps) {
      EFI_STATUS r = w.write(st.v, st.payload, st.signer);
      if (EFI_ERROR(r)) {
        w.undo(pk_signer);
        for (const std::string &f : written) fs::remove(f);
        err << "nvstore: keys enroll: " << st.v.label << ": " << status_name(r) << status_hint(st.v.label, r)
            << "; nothing was enrolled\n";
        return 1;
      }
      out << st.v.label << std::string(5 - std::strlen(st.v.label), ' ') << entries_text(entry_count(st.payload))
          << "\n";
    }
    if (!generate_dir.empty()) out << "keys in " << generate_dir << ": PK.key PK.crt KEK.key KEK.crt db.key db.crt\n";
    report_mode(s, out);
    return 0;
  }

  if (add_cmd->parsed()) {
    const KeyVar &v = key_var(variable);
    bool setup = !pk_present(s);
    std::optional<Bytes> before = read_var(s, v.name, v.guid);
    KeyWriter w(s, b);
    EFI_STATUS r = w.write(v, p_->payload, *p_->signer, append);
    if (EFI_ERROR(r)) {
      err << "nvstore: keys add: " << v.label << ": " << status_name(r) << status_hint(v.label, r)
          << "; nothing was written\n";
      return 1;
    }
    std::optional<Bytes> now = read_var(s, v.name, v.guid);
    if (append && before && now == before)
      out << v.label << ": already holds " << p_->what << "; nothing was added\n";
    else
      out << v.label << ": " << (append ? "appended " : "set to ") << p_->what << "; it holds "
          << entries_text(now ? entry_count(*now) : 0) << "\n";
    if (setup) out << "Setup mode: the firmware checked no signature\n";
    return 0;
  }

  std::vector<EntryView> entries;
  for (const KeyVar *v : {&kPK, &kKEK, &kDb, &kDbx, &kDbt, &kDbr}) {
    if (extract->parsed() && (v == &kDbt || v == &kDbr)) continue;
    std::optional<Bytes> d = read_var(s, v->name, v->guid);
    if (!d || d->empty()) continue;
    try {
      std::vector<EntryView> e = entries_of(*v, *d);
      entries.insert(entries.end(), e.begin(), e.end());
    } catch (const UsageError &e) {
      err << "nvstore: keys: " << e.what() << "\n";
    }
  }

  if (extract->parsed()) {
    fs::create_directories(extract_dir);
    size_t certs = 0, hashes = 0;
    std::string hash_text;
    for (const EntryView &e : entries) {
      if (e.type == "x509") {
        std::string path = (fs::path(extract_dir) / (e.label + ".der")).string();
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char *>(e.data.data()), std::streamsize(e.data.size()));
        if (!o) throw UsageError("cannot write " + path);
        ++certs;
      } else {
        hash_text += e.label + " " + e.type + " " + hex_str(e.data.data(), e.data.size()) + " owner " + e.owner + "\n";
        ++hashes;
      }
    }
    std::string hpath = (fs::path(extract_dir) / "hashes.txt").string();
    std::ofstream h(hpath, std::ios::binary | std::ios::trunc);
    h << hash_text;
    if (!h) throw UsageError("cannot write " + hpath);
    out << "extracted " << certs << " certificate" << (certs == 1 ? "" : "s") << " and " << hashes << " hash"
        << (hashes == 1 ? "" : "es") << " to " << extract_dir << "\n";
    return 0;
  }

  // list
  if (as_json) {
    json arr = json::array();
    for (const EntryView &e : entries) {
      json j{{"entry", e.label}, {"type", e.type}, {"owner", e.owner}};
      for (const char *k : {"subject", "issuer", "not_before", "not_after"})
        if (e.cert.contains(k)) j[k] = e.cert[k];
      j["sha256"] = e.sha256;
      arr.push_back(j);
    }
    out << arr.dump(2) << "\n";
    return 0;
  }
  out << (pk_present(s) ? "User mode" : "Setup mode") << ", " << entries_text(entries.size()) << "\n";
  for (const EntryView &e : entries) {
    out << e.label << "  " << e.type << "  owner " << e.owner;
    if (e.type == "x509") {
      auto field = [&](const char *k) { return e.cert.contains(k) ? e.cert[k].get<std::string>() : std::string("?"); };
      out << "  subject \"" << field("subject") << "\"  issuer \"" << field("issuer") << "\"  valid "
          << field("not_before") << " to " << field("not_after") << "  sha256 " << e.sha256;
    } else {
      out << "  hash " << e.sha256;
    }
    out << "\n";
  }
  return 0;
}

size_t keys_import(Session &s, const BootOptions &b, const std::vector<StoreVariable> &keys, std::ostream &out,
                   std::ostream &err) {
  if (keys.empty()) return 0;
  // Databases first, KEK, then PK: PK's write ends Setup mode.
  std::vector<const StoreVariable *> order;
  for (int pass = 0; pass < 3; ++pass)
    for (const StoreVariable &v : keys) {
      int rank = guid_same(v.guid, kImageSecurityDatabaseGuid) ? 0 : v.name == u"KEK" ? 1 : 2;
      if (rank == pass) order.push_back(&v);
    }
  bool source_user = false;
  for (const StoreVariable &v : keys) source_user = source_user || (v.name == u"PK" && !v.data.empty());

  size_t refused = 0;
  auto refuse = [&](const StoreVariable &v, const std::string &why) {
    ++refused;
    err << "nvstore: import: " << full_name(v.name, v.guid) << ": " << why << "\n";
  };
  std::optional<uint8_t> mode = deployment_mode(s);
  bool audit = mode && *mode != 0 && *mode != 1;
  if (pk_present(s) || audit) {
    std::string why = audit ? "not brought in: the image is in " + mode_name(*mode) + ", where the firmware refuses a new PK"
                            : "not brought in: the image holds a PK (User mode), so this key write would have to be "
                              "signed by the image's PK or KEK, whose private keys the file does not carry";
    for (const StoreVariable *v : order) {
      std::optional<Bytes> held = read_var(s, v->name, v->guid);
      if (held && *held == v->data) continue;
      refuse(*v, why);
    }
    return refused;
  }

  Signer throwaway = signer_generate("nvstore import throw-away key");
  KeyWriter w(s, b);
  std::vector<std::string> brought;
  for (const StoreVariable *v : order) {
    if (v->data.empty()) {
      refuse(*v, "not brought in: it holds no data");
      continue;
    }
    std::optional<EfiTime> time;
    if (v->time) time = *v->time;
    uint32_t attrs = (v->attrs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) & ~EFI_VARIABLE_APPEND_WRITE;
    EFI_STATUS st = w.write(v->name, v->guid, attrs, v->data, throwaway, false, time);
    if (EFI_ERROR(st)) {
      std::optional<std::string> cert = st == EFI_INVALID_PARAMETER ? refused_certificate(v->data) : std::nullopt;
      refuse(*v, status_name(st) + (cert ? " (the firmware's certificate parser refuses the certificate " + *cert +
                                                "; nvstore cert shows why)"
                                         : status_hint(ucs2_to_utf8(v->name), st)));
      continue;
    }
    brought.push_back(ucs2_to_utf8(v->name));
  }
  if (!brought.empty()) {
    out << "re-enrolled";
    for (const std::string &n : brought) out << " " << n;
    out << " through signed writes (Setup mode needs no known signer: each was signed with a throw-away key)\n";
  }
  bool user = pk_present(s);
  out << "the image is in " << (user ? "User mode" : "Setup mode")
      << (user == source_user ? ", as the source was" : ", but the source was in " +
                                                            std::string(source_user ? "User mode" : "Setup mode"))
      << "\n";
  return refused;
}

}  // namespace nvtool
