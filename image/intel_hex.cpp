// Intel HEX reader and writer for the build-time image converter.
#include "intel_hex.h"

#include <cstdint>
#include <cstdio>

#include "image.h"

namespace {

enum record_type {
  DATA = 0x00,
  END_OF_FILE = 0x01,
  EXTENDED_SEGMENT_ADDRESS = 0x02,
  START_SEGMENT_ADDRESS = 0x03,
  EXTENDED_LINEAR_ADDRESS = 0x04,
  START_LINEAR_ADDRESS = 0x05,
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string format(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  char text[160];
  // Every reason passes all four; snprintf ignores those its format does not use.
  // cppcheck-suppress wrongPrintfScanfArgNum
  std::snprintf(text, sizeof text, fmt, a, b, c, d);
  return text;
}

bool fail(hex_error& error, int line, std::string reason) {
  error.line = line;
  error.reason = std::move(reason);
  return false;
}

// Decodes the hex pairs after the colon into record bytes.
bool decode_record(const std::string& line, int line_number, std::vector<unsigned char>& record,
                   hex_error& error) {
  record.clear();
  if (line.empty() || line[0] != ':') return fail(error, line_number, "line does not start with ':'");
  for (size_t i = 1; i < line.size(); ++i) {
    if (hex_digit(line[i]) < 0) {
      return fail(error, line_number,
                  format("non-hex character 0x%02X at column %u", static_cast<unsigned char>(line[i]),
                         static_cast<unsigned>(i + 1)));
    }
  }
  const size_t digits = line.size() - 1;
  if (digits < 2) return fail(error, line_number, "record too short");
  for (size_t i = 1; i + 1 < line.size(); i += 2) {
    record.push_back(static_cast<unsigned char>(hex_digit(line[i]) * 16 + hex_digit(line[i + 1])));
  }
  const unsigned count = record[0];
  if (digits % 2 != 0 || record.size() != count + 5u) {
    return fail(error, line_number,
                format("byte count %u disagrees with the record length of %u hex digits", count,
                       static_cast<unsigned>(digits)));
  }
  unsigned sum = 0;
  for (unsigned char b : record) sum += b;
  if (sum % 256 != 0) {
    return fail(error, line_number,
                format("bad checksum 0x%02X (expected 0x%02X)", record.back(),
                       (record.back() - sum) % 256u));
  }
  return true;
}

}  // namespace

hex_image hex_empty_image() {
  hex_image image;
  image.present.assign(IMAGE_SIZE, 0);
  image.bytes.assign(IMAGE_SIZE, 0xFF);
  return image;
}

bool hex_parse(const std::string& text, hex_image& image, hex_error& error) {
  image = hex_empty_image();
  std::vector<int> defined_on(IMAGE_SIZE, 0);  // line that defined each address
  std::vector<unsigned char> record;
  uint32_t base = 0;
  bool ended = false;
  int line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (ended) {
      if (!line.empty()) return fail(error, line_number, "text after the end-of-file record");
      continue;
    }
    if (!decode_record(line, line_number, record, error)) return false;

    const unsigned count = record[0];
    const unsigned offset = record[1] * 256u + record[2];
    const unsigned type = record[3];
    const unsigned char* data = record.data() + 4;
    switch (type) {
      case DATA:
        for (unsigned i = 0; i < count; ++i) {
          const uint64_t address = uint64_t{base} + offset + i;
          if (address >= static_cast<uint64_t>(IMAGE_SIZE)) {
            return fail(error, line_number,
                        format("data at address 0x%X lies outside the image (0x0 to 0x%X)",
                               static_cast<unsigned>(address), IMAGE_SIZE - 1u));
          }
          const size_t a = static_cast<size_t>(address);
          if (image.present[a] && image.bytes[a] != data[i]) {
            return fail(error, line_number,
                        format("address 0x%X given 0x%02X here but 0x%02X on line %u",
                               static_cast<unsigned>(a), data[i], image.bytes[a],
                               static_cast<unsigned>(defined_on[a])));
          }
          if (!image.present[a]) defined_on[a] = line_number;
          image.present[a] = 1;
          image.bytes[a] = data[i];
        }
        break;
      case END_OF_FILE:
        if (count != 0) return fail(error, line_number, "malformed end-of-file record (byte count not 0)");
        ended = true;
        break;
      case EXTENDED_SEGMENT_ADDRESS:
      case EXTENDED_LINEAR_ADDRESS:
        if (count != 2 || offset != 0) {
          return fail(error, line_number,
                      std::string("malformed extended ") +
                          (type == EXTENDED_LINEAR_ADDRESS ? "linear" : "segment") +
                          " address record (needs 2 data bytes at offset 0)");
        }
        base = (data[0] * 256u + data[1]) << (type == EXTENDED_LINEAR_ADDRESS ? 16 : 4);
        break;
      case START_SEGMENT_ADDRESS:
      case START_LINEAR_ADDRESS:
        if (count != 4) return fail(error, line_number, "malformed start address record (needs 4 data bytes)");
        break;  // where the firmware starts is the device's business
      default:
        return fail(error, line_number, format("unknown record type 0x%02X", type));
    }
  }
  // Said of the last line; an empty release has none, so of its first.
  if (!ended) return fail(error, line_number > 0 ? line_number : 1, "missing end-of-file record");
  return true;
}

namespace {

void append_record(std::string& out, unsigned type, unsigned offset, const unsigned char* data,
                   unsigned count) {
  char text[16];
  unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
  std::snprintf(text, sizeof text, ":%02X%04X%02X", count, offset, type);
  out += text;
  for (unsigned i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "%02X", data[i]);
    out += text;
    sum += data[i];
  }
  std::snprintf(text, sizeof text, "%02X\n", (0x100 - sum % 256) % 256);
  out += text;
}

}  // namespace

std::string hex_encode(const hex_image& image) {
  std::string out;
  uint32_t base = 0;
  uint32_t a = 0;
  while (a < static_cast<uint32_t>(IMAGE_SIZE)) {
    if (!image.present[a]) {
      ++a;
      continue;
    }
    // A run of defined bytes, cut at 16 bytes and at 64 KiB boundaries.
    unsigned char data[16];
    unsigned count = 0;
    const uint32_t start = a;
    while (a < static_cast<uint32_t>(IMAGE_SIZE) && image.present[a] && count < 16 &&
           (count == 0 || a % 0x10000 != 0)) {
      data[count++] = image.bytes[a++];
    }
    if ((start >> 16) != base) {
      base = start >> 16;
      const unsigned char upper[2] = {static_cast<unsigned char>(base >> 8),
                                      static_cast<unsigned char>(base)};
      append_record(out, EXTENDED_LINEAR_ADDRESS, 0, upper, 2);
    }
    append_record(out, DATA, start & 0xFFFF, data, count);
  }
  append_record(out, END_OF_FILE, 0, nullptr, 0);
  return out;
}

namespace {

void append_array(std::string& out, const char* name, const std::vector<unsigned char>& values) {
  out += "const unsigned char ";
  out += name;
  out += "[IMAGE_SIZE] = {\n";
  char text[8];
  for (size_t i = 0; i < values.size(); ++i) {
    std::snprintf(text, sizeof text, "%u,", values[i]);
    out += text;
    if (i % 32 == 31) out += '\n';
  }
  out += "};\n";
}

}  // namespace

std::string hex_image_source(const hex_image& image, const std::string& release_name) {
  std::string out = "// Generated by hex2image from " + release_name + ". Do not edit.\n";
  out += "#include \"image_data.h\"\n\n";
  append_array(out, "image_present", image.present);
  out += '\n';
  append_array(out, "image_bytes", image.bytes);
  return out;
}
