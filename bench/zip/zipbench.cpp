// The ZIP utility as a program, for whole-process timing and peak memory (bench/zip/run.sh):
//   zipbench create OUT.zip DIR   every file below DIR (sorted relative paths) into a map,
//                                 then CreateZip to OUT.zip
//   zipbench extract IN.zip       ExtractZip of IN.zip into a map; prints entries and bytes
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Compression/CompressionUtils.h"

namespace fs = std::filesystem;
using namespace Kel::Bidhaven::Compression;

namespace {

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  Bytes b(static_cast<std::size_t>(fs::file_size(p)));
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return b;
}

int Create(const fs::path& out, const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  EntryMap files;
  for (const auto& n : names) files.Add(n, ReadFile(dir / n));
  std::ofstream stream(out, std::ios::binary);
  CompressionUtils::CreateZip(files, stream);
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + out.string());
  return 0;
}

int Extract(const fs::path& in) {
  std::ifstream stream(in, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot open " + in.string());
  const EntryMap files = CompressionUtils::ExtractZip(stream);
  std::size_t total = 0;
  for (const auto& [name, content] : files) total += content.size();
  std::printf("%zu entries, %zu bytes\n", files.Count(), total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "create" && argc == 4) return Create(argv[2], argv[3]);
    if (cmd == "extract" && argc == 3) return Extract(argv[2]);
    std::cerr << "usage: zipbench create OUT.zip DIR | zipbench extract IN.zip\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zipbench: " << e.what() << "\n";
    return 1;
  }
}
