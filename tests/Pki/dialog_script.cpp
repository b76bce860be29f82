#include "dialog_script.h"

#include <algorithm>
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

size_t g_transcriptStart = 0;

// Each call names a new script, which the backend then reads from its first line.
void script(const std::string& lines) {
  static int n = 0;
  std::filesystem::path p = folder() / ("script" + std::to_string(++n) + ".jsonl");
  testsupport::writeFile(p, lines);
  std::error_code ec;
  g_transcriptStart = std::filesystem::exists(transcriptPath(), ec) ? std::filesystem::file_size(transcriptPath()) : 0;
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", p.c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", transcriptPath().c_str(), 1);
}

}  // namespace

void secrets(const std::vector<std::optional<std::string>>& answers) {
  std::string lines;
  for (const auto& a : answers)
    lines += a ? "{\"dialog\":\"secret\",\"answer\":" + jsonString(*a) + "}\n" : "{\"dialog\":\"secret\",\"cancel\":true}\n";
  script(lines);
}

std::vector<std::string> secretPrompts() {
  std::string all = transcript();
  std::vector<std::string> out;
  size_t start = std::min(g_transcriptStart, all.size());
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    if (line.find("\"dialog\":\"secret\"") != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

void cancelSecret() { script("{\"dialog\":\"secret\",\"cancel\":true}\n"); }

void pick(const std::string& serial) { script("{\"dialog\":\"certificate\",\"serial\":" + jsonString(serial) + "}\n"); }

void cancelPick() { script("{\"dialog\":\"certificate\",\"cancel\":true}\n"); }

void answers(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  script(all);
}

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
