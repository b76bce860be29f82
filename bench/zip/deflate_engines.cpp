// Compares the Deflate engines that could back the ZIP writer, on the same files, in one
// process and one thread: zlib's deflate and libdeflate, both raw Deflate at level 6, and, when
// built with ISA-L (libisal-dev), igzip at its levels 1 and 3; each with the CRC-32 the writer
// computes alongside. Prints seconds and compressed bytes per engine.
// Usage: deflate_engines DIR [runs]
#include <libdeflate.h>
#include <zlib.h>
#ifdef HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads every file into memory up front, so disk access stays out of the timings. Directory
// iteration has no fixed order; sorting the paths gives each run the same sequence.
std::vector<std::string> loadFiles(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> files;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// One stream serves all files and is reset for each, so its internal memory is allocated once per
// run and not once per file.
size_t withZlib(const std::vector<std::string>& files, std::vector<unsigned char>& out) {
  size_t total = 0;
  z_stream z{};
  // Negative window bits select raw Deflate, without zlib header or checksum, over a 32 KiB
  // window.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  for (const auto& f : files) {
    // volatile keeps the checksum from being optimized away, since its value is not used.
    volatile uLong crc = crc32(0, reinterpret_cast<const Bytef*>(f.data()), uInt(f.size()));
    (void)crc;
    deflateReset(&z);
    // With room for the worst case, a single Z_FINISH call completes the file, so anything but
    // Z_STREAM_END is fatal. The resize may move the buffer and must come before next_out is set.
    out.resize(deflateBound(&z, f.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.data()));
    z.avail_in = uInt(f.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    total += out.size() - z.avail_out;
  }
  deflateEnd(&z);
  return total;
}

size_t withLibdeflate(const std::vector<std::string>& files, std::vector<unsigned char>& out) {
  size_t total = 0;
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  for (const auto& f : files) {
    volatile uint32_t crc = libdeflate_crc32(0, f.data(), f.size());
    (void)crc;
    out.resize(libdeflate_deflate_compress_bound(c, f.size()));
    size_t n = libdeflate_deflate_compress(c, f.data(), f.size(), out.data(), out.size());
    // libdeflate returns 0 when the output does not fit, which the bound above rules out. Even an
    // empty file gives a few bytes, so 0 is never a valid size.
    if (n == 0) std::abort();
    total += n;
  }
  libdeflate_free_compressor(c);
  return total;
}

#ifdef HAVE_ISAL
// With the level as a template argument, each level is a plain function that fits Engine::run, and
// its work buffer size is fixed at compile time.
template <int Level>
size_t withIgzip(const std::vector<std::string>& files, std::vector<unsigned char>& out) {
  constexpr size_t levelBufSize = Level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT;
  std::vector<unsigned char> levelBuf(levelBufSize);
  size_t total = 0;
  for (const auto& f : files) {
    volatile uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(f.data()), f.size());
    (void)crc;
    // Stored blocks cost 5 bytes per 64 KiB: this bound holds for any input.
    out.resize(f.size() + f.size() / 1000 + 4096);
    isal_zstream z;
    // Set up anew for each file, so total_out below counts that file alone.
    isal_deflate_stateless_init(&z);
    z.level = Level;
    z.level_buf = levelBuf.data();
    z.level_buf_size = static_cast<uint32_t>(levelBuf.size());
    // Marks the input as complete, so the output ends with a final Deflate block.
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(f.data()));
    z.avail_in = static_cast<uint32_t>(f.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uint32_t>(out.size());
    if (isal_deflate_stateless(&z) != COMP_OK) std::abort();
    total += z.total_out;
  }
  return total;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  auto files = loadFiles(argv[1]);
  size_t in = 0;
  for (const auto& f : files) in += f.size();
  // Shared by all engines and runs; shrinking a vector keeps its capacity, so later files seldom
  // need a new allocation.
  std::vector<unsigned char> out;
  struct Engine {
    const char* name;
    size_t (*run)(const std::vector<std::string>&, std::vector<unsigned char>&);
  };
  std::printf("%-12s %10s %14s  (%zu files, %zu bytes)\n", "engine", "median s", "compressed", files.size(), in);
  std::vector<Engine> engines{{"zlib", withZlib}, {"libdeflate", withLibdeflate}};
#ifdef HAVE_ISAL
  engines.push_back({"igzip-1", withIgzip<1>});
  engines.push_back({"igzip-3", withIgzip<3>});
#endif
  for (Engine e : engines) {
    std::vector<double> secs;
    size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      // Each run compresses the same input, so the size from the last one stands for all.
      bytes = e.run(files, out);
      secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(secs.begin(), secs.end());
    // Takes the middle of the sorted times: index 1 of 3 runs, or index 2 of 4, the upper of the
    // two middle values.
    std::printf("%-12s %10.3f %14zu\n", e.name, secs[secs.size() / 2], bytes);
  }
  return 0;
}
