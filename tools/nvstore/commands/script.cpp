#include "commands/script.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands/access.h"
#include "commands/commands.h"
#include "convert/conventions.h"
#include "session/image.h"

namespace nvtool {

namespace {

// One parsed line. The subcommands are rebuilt for every line so that no
// argument of an earlier line carries over.
struct Line {
  CLI::App app{"script line"};
  VarCommands vc;
  AccessCommands ac;
  CLI::App *ebs, *rtl, *eod, *reset, *cut, *expect;
  std::string cut_bytes, cut_seed = "1", expect_status;

  Line() {
    app.require_subcommand(1);
    vc.add(app);
    ac.add(app);
    ebs = app.add_subcommand("exit-boot-services", "Announce the exit of boot services");
    rtl = app.add_subcommand("ready-to-lock", "Signal ready-to-lock");
    eod = app.add_subcommand("end-of-dxe", "The platform's end-of-DXE point: the provisioning window closes");
    reset = app.add_subcommand("reset", "A new boot over the same flash; powers a cut flash on");
    cut = app.add_subcommand("power-cut", "The flash loses power after BYTES further programmed bytes");
    cut->add_option("BYTES", cut_bytes, "Programmed bytes before the cut")->required();
    cut->add_option("--seed", cut_seed, "Seed for the partial outcome of the cut byte (default 1)");
    expect = app.add_subcommand("expect", "Fail the script when the last status differs");
    expect->add_option("STATUS", expect_status, "A UEFI status name (EFI_ prefix optional) or number")->required();
  }

  // Parses and checks one line completely, names, GUIDs, attributes and
  // values included, so that a bad line stops the script before the boot.
  void parse(std::vector<std::string> words, size_t number) {
    const std::string at = "line " + std::to_string(number) + ": ";
    const std::string &first = words[0];
    if (first == "init" || first == "dump" || first == "check" || first == "run")
      throw UsageError(at + first + " runs on the command line, not in a script");
    if (first.rfind("-", 0) == 0)
      throw UsageError(at + "a line starts with its command; options such as --via, --runtime or --image " +
                       "apply to the whole run and go on the command line");
    if (app.get_subcommands([&](CLI::App *c) { return c->check_name(first); }).empty()) throw UsageError(at + "unknown script command '" + first + "'");
    std::reverse(words.begin(), words.end());
    try {
      app.parse(words);
    } catch (const CLI::ParseError &e) {
      std::string what = secrets_redact(e.what());
      if (e.get_name() == "CallForHelp" || e.get_name() == "CallForAllHelp") what = "--help is not a script command";
      throw UsageError(at + what);
    }
    try {
      if (vc.chosen()) vc.check_args();
      if (ac.chosen()) ac.check_args();
      if (cut->parsed()) {
        number_parse(cut_bytes, "power-cut BYTES");
        number_parse(cut_seed, "--seed");
      }
    } catch (const UsageError &e) {
      throw UsageError(at + secrets_redact(e.what()));
    }
    if (expect->parsed() && !status_parse(expect_status)) throw UsageError(at + "unknown status " + expect_status);
  }
};

bool blank(const std::string &line) { return script_words(line).empty(); }

// "repeat N COMMAND..." runs COMMAND N times; anything else runs once.
size_t split_repeat(std::vector<std::string> &words, size_t number) {
  if (words[0] != "repeat") return 1;
  if (words.size() < 3) throw UsageError("line " + std::to_string(number) + ": repeat needs a count and a command");
  uint64_t n = 0;
  try {
    n = number_parse(words[1], "repeat count");
  } catch (const UsageError &e) {
    throw UsageError("line " + std::to_string(number) + ": " + e.what());
  }
  if (n == 0 || n > 100000) throw UsageError("line " + std::to_string(number) + ": repeat count must be 1 to 100000");
  if (words[2] == "repeat" || words[2] == "expect")
    throw UsageError("line " + std::to_string(number) + ": cannot repeat " + words[2]);
  words.erase(words.begin(), words.begin() + 2);
  return size_t(n);
}

}  // namespace

std::string script_help() {
  return "Script lines (one command each; # starts a comment):\n"
         "  list, get, set, delete, query   as on the command line\n"
         "  exit-boot-services              announce the exit of boot services\n"
         "  ready-to-lock                   signal ready-to-lock\n"
         "  end-of-dxe                      the platform's end-of-DXE point: the Secure Boot\n"
         "                                  provisioning window closes\n"
         "  reset                           a new boot over the same flash\n"
         "  power-cut BYTES [--seed N]      the flash loses power after BYTES more programmed bytes;\n"
         "                                  the next command that needs flash fails, reset powers it on\n"
         "  expect STATUS                   fail the script when the last status differs\n"
         "  repeat N COMMAND...             run COMMAND N times, stopping at the first failure\n"
         "A command that fails stops the script unless the next command is an expect.\n"
         "Global options (--image, --via, --runtime, ...) go on the command line and apply to\n"
         "the whole run; nvstore --help lists them.";
}

std::vector<std::string> script_read(const std::string &path) {
  std::vector<std::string> lines;
  std::string line;
  if (path.empty() || path == "-") {
    while (std::getline(std::cin, line)) lines.push_back(line);
    return lines;
  }
  std::vector<uint8_t> bytes = file_read(path, "script");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> script_words(const std::string &line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < line.size()) cur.push_back(line[++i]);
      else cur.push_back(c);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(cur), cur.clear(), in_word = false;
      continue;
    }
    if (c == '#' && !in_word) break;
    in_word = true;
    if (c == '"' || c == '\'') quote = c;
    else cur.push_back(c);
  }
  if (in_word) words.push_back(cur);
  // Before anything of the line can be printed.
  const bool password_line = (!words.empty() && words[0] == "password") ||
                             (words.size() > 2 && words[0] == "repeat" && words[2] == "password");
  if (password_line) secrets_note(words);
  if (quote) throw UsageError("unterminated quote in: " + secrets_redact(line));
  return words;
}

void script_validate(const std::vector<std::string> &lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> w;
    try {
      w = script_words(lines[i]);
    } catch (const UsageError &e) {
      throw UsageError("line " + std::to_string(i + 1) + ": " + e.what());
    }
    if (w.empty()) continue;
    split_repeat(w, i + 1);
    Line l;
    l.parse(w, i + 1);
  }
}

int script_run(Session &s, const std::vector<std::string> &lines, bool echo, std::ostream &out, std::ostream &err) {
  EFI_STATUS last = EFI_SUCCESS;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &text = lines[i];
    size_t number = i + 1;
    std::vector<std::string> w = script_words(text);
    if (w.empty()) {
      // Comments are the narration of a script; blank lines keep its layout.
      if (echo) out << text << "\n";
      continue;
    }
    if (echo) out << "> " << secrets_redact(text) << "\n" << std::flush;
    size_t times = split_repeat(w, number);
    std::string what = w[0];
    size_t round = 0;
    std::string reason;  // why the firmware refused a set, when the tool can tell
    for (size_t k = 0; k < times; ++k) {
      round = k + 1;
      Line l;
      l.parse(w, number);
      if (l.expect->parsed()) {
        EFI_STATUS want = *status_parse(l.expect_status);
        if (want != last) {
          out.flush();
          err << "nvstore: line " << number << ": expected " << status_name(want) << ", got " << status_name(last)
              << "\n";
          return 1;
        }
        break;
      }
      try {
        if (l.vc.chosen()) last = l.vc.execute(s, out), reason = l.vc.reason;
        else if (l.ac.chosen()) last = l.ac.execute(s, out);
        else if (l.ebs->parsed()) last = s.exit_boot_services();
        else if (l.rtl->parsed()) last = s.ready_to_lock();
        else if (l.eod->parsed()) last = s.end_of_dxe();
        else if (l.reset->parsed()) last = s.reset();
        else if (l.cut->parsed()) {
          s.power_cut(number_parse(l.cut_bytes, "BYTES"), number_parse(l.cut_seed, "--seed"));
          last = EFI_SUCCESS;
        }
      } catch (const UsageError &e) {
        out.flush();
        err << "nvstore: line " << number << ": " << secrets_redact(e.what()) << "\n";
        return 2;
      }
      if (EFI_ERROR(last)) break;
    }
    if (what == "expect") continue;
    out.flush();
    if (!EFI_ERROR(last)) continue;
    if (echo) {
      out << "  -> " << status_name(last);
      if (times > 1) out << " (round " << round << " of " << times << ")";
      out << "\n";
    }
    // The next command decides when it is an expect.
    size_t j = i + 1;
    while (j < lines.size() && blank(lines[j])) ++j;
    if (j < lines.size() && script_words(lines[j])[0] == "expect") continue;
    out.flush();
    err << "nvstore: line " << number << ": " << what << ": " << status_name(last)
        << (reason.empty() ? std::string() : ": " + reason) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace nvtool
