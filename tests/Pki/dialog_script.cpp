#include "dialog_script.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace dialogscript {
namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = testsupport::freshDir("ui");
  return dir;
}

std::filesystem::path transcriptPath() { return folder() / "transcript.jsonl"; }

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Each call names a new script, which the backend then reads from its first line.
void script(const std::string& lines) {
  static int n = 0;
  std::filesystem::path p = folder() / ("script" + std::to_string(++n) + ".jsonl");
  testsupport::writeFile(p, lines);
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", p.c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", transcriptPath().c_str(), 1);
}

}  // namespace

void secrets(const std::vector<std::string>& answers) {
  std::string lines;
  for (const std::string& a : answers) lines += "{\"dialog\":\"secret\",\"answer\":" + jsonString(a) + "}\n";
  script(lines);
}

void cancelSecret() { script("{\"dialog\":\"secret\",\"cancel\":true}\n"); }

void pick(const std::string& serial) { script("{\"dialog\":\"certificate\",\"serial\":" + jsonString(serial) + "}\n"); }

void cancelPick() { script("{\"dialog\":\"certificate\",\"cancel\":true}\n"); }

std::string transcript() {
  std::error_code ec;
  return std::filesystem::exists(transcriptPath(), ec) ? testsupport::readFile(transcriptPath()) : std::string();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  if (needle.empty()) return 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace dialogscript
