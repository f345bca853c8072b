/*
 * Drives the command-line tools that make keys, certificates, signature lists and signed payloads,
 * inside a temporary directory owned by the object. The constructor makes the four key pairs, and
 * the later calls pick them by file name. Commands go through run, which changes into that
 * directory first and throws when one fails; results are read back from the files they leave.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace nvtest {

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool TestPki::tools_available() {
  // The chain stops at the first missing tool, so the status is 0 only when all three are found.
  return std::system("command -v openssl >/dev/null && command -v sign-efi-sig-list >/dev/null && "
                     "command -v cert-to-efi-sig-list >/dev/null") == 0;
}

TestPki::TestPki() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nvstore-pki-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  for (const char *key : {"PK", "KEK", "DB", "Other"}) {
    run(std::string("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=nvstore test ") + key +
        "/' -keyout " + key + ".key -out " + key + ".crt");
    run(std::string("openssl x509 -in ") + key + ".crt -outform DER -out " + key + ".der");
  }
}

TestPki::~TestPki() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TestPki::run(const std::string &command) const {
  // The command reaches the shell as written, so callers quote their own arguments.
  std::string full = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

TestPki::Bytes TestPki::certificate(const std::string &key) const { return read_file(dir_ / (key + ".der")); }

TestPki::Bytes TestPki::esl(const std::string &key, const std::string &owner) const {
  run("cert-to-efi-sig-list -g " + owner + " " + key + ".crt " + key + ".esl");
  return read_file(dir_ / (key + ".esl"));
}

std::filesystem::path TestPki::write(const std::string &name, const Bytes &data) const {
  std::filesystem::path p = dir_ / name;
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  return p;
}

TestPki::Bytes TestPki::auth(const std::string &var, const Bytes &payload, const std::string &signer,
                             const std::string &timestamp, bool append, const std::string &guid) const {
  // Shared by all objects; each call gets its own pair, such as payload1.esl and signed1.auth, and
  // does not read an earlier result.
  static int serial = 0;
  std::string in = "payload" + std::to_string(++serial) + ".esl";
  std::string out = "signed" + std::to_string(serial) + ".auth";
  write(in, payload);
  std::string cmd = "sign-efi-sig-list -t '" + timestamp + "'";
  if (append) cmd += " -a";
  if (!guid.empty()) cmd += " -g " + guid;
  cmd += " -c " + signer + ".crt -k " + signer + ".key " + var + " " + in + " " + out;
  run(cmd);
  return read_file(dir_ / out);
}

}  // namespace nvtest
