// nb_gen_resources MANIFEST OUT_DIR: writes the placeholder resources of a bundle manifest.
//
// Each "png" line becomes OUT_DIR/<name>.png, a PNG of width x height pixels in one colour
// taken from the name; each "wav" line becomes OUT_DIR/<name>.wav, a soft 16-bit mono tone of
// width milliseconds at 8000 Hz. The manifest is copied to OUT_DIR/manifest.txt last, so a
// directory with a manifest is complete. Exit status 1 with a message on any failure.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/ui/bundle.h"
#include "platform/ui/file_manager.h"

namespace {

// PNG integers go most significant byte first, while the RIFF fields built by put32le and put16le
// go least significant first. 13 becomes 00 00 00 0D here and 0D 00 00 00 there.
void put32be(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}
void put32le(std::string& out, std::uint32_t v) {
  for (int s = 0; s <= 24; s += 8) out += static_cast<char>((v >> s) & 0xFF);
}
void put16le(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// The length field counts the data alone, but the CRC covers the type and the data, hence the
// joined body. The type must have four characters, since exactly four are read from it.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32be(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32be(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The colour is the low three bytes of the name's CRC-32, so a name gets the same colour on every
// run. The output string is set only once compression has succeeded.
bool makePng(const std::string& name, int w, int h, std::string* out) {
  std::uint32_t hash = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
  unsigned char rgb[3] = {static_cast<unsigned char>(hash), static_cast<unsigned char>(hash >> 8),
                          static_cast<unsigned char>(hash >> 16)};
  std::string raw;
  // A row is one filter byte plus three bytes per pixel: 2 x 3 pixels take 3 * (1 + 6) = 21 bytes.
  raw.reserve(static_cast<size_t>(h) * (1 + 3 * static_cast<size_t>(w)));
  for (int y = 0; y < h; ++y) {
    // Each PNG row starts with its filter type; 0 means the pixel bytes are stored unfiltered.
    raw += '\0';
    for (int x = 0; x < w; ++x) raw.append(reinterpret_cast<const char*>(rgb), 3);
  }
  // zlen goes in as the buffer's capacity, the worst case for this input, and comes back as the
  // compressed size, to which the buffer is then cut.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return false;
  z.resize(zlen);
  std::string ihdr;
  put32be(ihdr, static_cast<std::uint32_t>(w));
  put32be(ihdr, static_cast<std::uint32_t>(h));
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter method, no interlace
  *out = std::string("\x89PNG\r\n\x1a\n", 8);
  chunk(*out, "IHDR", ihdr);
  chunk(*out, "IDAT", z);
  chunk(*out, "IEND", "");
  return true;
}

std::string makeWav(int ms) {
  const std::uint32_t rate = 8000;
  // 250 ms give 8000 * 250 / 1000 = 2000 samples, or 4000 data bytes.
  std::uint32_t samples = rate * static_cast<std::uint32_t>(ms) / 1000;
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i)
    put16le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                      2000 * std::sin(2 * M_PI * 440.0 * i / rate))));
  std::string wav = "RIFF";
  // The RIFF size leaves out its own 8-byte start: the header is 44 bytes, so 36 of them count,
  // plus the data.
  put32le(wav, 36 + static_cast<std::uint32_t>(data.size()));
  wav += "WAVEfmt ";
  put32le(wav, 16);
  put16le(wav, 1);  // PCM
  put16le(wav, 1);  // mono
  put32le(wav, rate);
  // Bytes per second, then bytes per sample frame and bits per sample; all three follow from mono
  // 16-bit samples and must change with that format.
  put32le(wav, rate * 2);
  put16le(wav, 2);
  put16le(wav, 16);
  wav += "data";
  put32le(wav, static_cast<std::uint32_t>(data.size()));
  return wav + data;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  // The temporary file sits beside its target, so the rename stays within one directory and
  // replaces an existing file.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nb_gen_resources MANIFEST OUT_DIR\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "nb_gen_resources: cannot read %s\n", argv[1]);
    return 1;
  }
  // Read in binary and kept whole, because these same bytes are written out again at the end.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int> bad;
  auto resources = ui::Bundle::parseManifest(text, &bad);
  // Checked before the directory is made, so a damaged manifest leaves no output behind.
  if (!bad.empty()) {
    std::fprintf(stderr, "nb_gen_resources: %s: damaged line %d\n", argv[1], bad.front());
    return 1;
  }
  std::string dir = argv[2];
  if (!ui::FileManager::makeDirectories(dir)) {
    std::fprintf(stderr, "nb_gen_resources: cannot make %s\n", dir.c_str());
    return 1;
  }
  for (const auto& r : resources) {
    std::string bytes;
    if (r.kind == "png") {
      if (!makePng(r.name, r.width, r.height, &bytes)) {
        std::fprintf(stderr, "nb_gen_resources: cannot compress %s\n", r.name.c_str());
        return 1;
      }
    } else {
      // Every kind other than "png" lands here, with the width taken as a duration; the kind also
      // serves as the file extension.
      bytes = makeWav(r.width);
    }
    std::string path = dir + "/" + r.name + "." + r.kind;
    if (!writeFile(path, bytes)) {
      std::fprintf(stderr, "nb_gen_resources: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (!writeFile(dir + "/manifest.txt", text)) {
    std::fprintf(stderr, "nb_gen_resources: cannot write the manifest\n");
    return 1;
  }
  return 0;
}
