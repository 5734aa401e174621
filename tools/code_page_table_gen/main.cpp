// Asks glibc's iconv, one character at a time, how it reads and writes every code of code page
// 936 and every four-byte GB18030 form of the Basic Multilingual Plane, and writes the answers
// as the tables of src/text/code_page_tables.h. Run by the build, so that the tables are always
// those of the iconv the program would otherwise call, and no table is typed in by hand.
//
// The tables can only stand in for iconv where its answers have the shapes the conversions
// expect (one character per code, no character at U+FFFF, ...). Where this iconv answers in any
// other way, the generator says so and fails the build rather than write tables that would
// differ from it.
//
// Usage: code_page_table_gen <out.cpp>

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "text/code_page_tables.h"

namespace {

using kestrova::text::tables::kBmpForms;
using kestrova::text::tables::kFirstLeadByte;
using kestrova::text::tables::kLeadBytes;
using kestrova::text::tables::kNoFormUnit;
using kestrova::text::tables::kNone;

// The index of the first form past the Basic Multilingual Plane (90 30 81 30): the forms from
// there on are counted, not tabled.
constexpr std::uint32_t kFirstSupplementaryIndex = 189000;

[[noreturn]] void Refuse(const std::string& why) {
  std::cerr << "code_page_table_gen: " << why << "\n";
  std::exit(1);
}

// One conversion of a whole short input: how it ended, how many input bytes it used and what it
// wrote.
struct Answer {
  int error = 0;  // 0, or errno: EILSEQ (invalid or unmappable) or EINVAL (incomplete)
  std::size_t used = 0;
  std::vector<unsigned char> out;
};

class Converter {
 public:
  Converter(const char* to, const char* from) : m_handle(iconv_open(to, from)) {
    if (m_handle == reinterpret_cast<iconv_t>(-1)) {
      Refuse(std::string("this iconv cannot convert from ") + from + " to " + to);
    }
  }
  ~Converter() { iconv_close(m_handle); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  Answer operator()(const std::vector<unsigned char>& in) {
    iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
    std::array<char, 64> buffer{};
    // iconv's input is `char**` for historical reasons only; it never writes through it.
    std::vector<char> input(in.begin(), in.end());
    char* src = input.data();
    std::size_t left = input.size();
    char* dst = buffer.data();
    std::size_t room = buffer.size();
    const std::size_t result = iconv(m_handle, &src, &left, &dst, &room);
    Answer answer;
    answer.error = result == static_cast<std::size_t>(-1) ? errno : 0;
    answer.used = in.size() - left;
    answer.out.assign(buffer.data(), dst);
    return answer;
  }

 private:
  iconv_t m_handle;
};

std::vector<unsigned char> UnitBytes(std::uint32_t unit) {
  return {static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)};
}

// The one UTF-16 unit an answer wrote, if it converted all its input into exactly one.
std::optional<std::uint16_t> OneUnit(const Answer& answer, std::size_t inputSize) {
  if (answer.error != 0 || answer.used != inputSize || answer.out.size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(answer.out[0] | (answer.out[1] << 8));
}

// The same for a 936 code, whose tables use U+FFFF for nothing.
std::optional<std::uint16_t> OneGbkUnit(const Answer& answer, std::size_t inputSize) {
  const std::optional<std::uint16_t> unit = OneUnit(answer, inputSize);
  if (unit == kNone) Refuse("iconv reads a 936 code as U+FFFF, which the tables use for nothing");
  return unit;
}

bool IsSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

bool IsFourByteForm(const std::vector<unsigned char>& s) {
  const auto lead = [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
  const auto digit = [](unsigned char b) { return b >= 0x30 && b <= 0x39; };
  return s.size() == 4 && lead(s[0]) && digit(s[1]) && lead(s[2]) && digit(s[3]);
}

std::uint32_t FormIndex(const std::vector<unsigned char>& form) {
  return (((form[0] - 0x81U) * 10 + (form[1] - 0x30U)) * 126 + (form[2] - 0x81U)) * 10 +
         (form[3] - 0x30U);
}

std::vector<unsigned char> FormAt(std::uint32_t index) {
  std::vector<unsigned char> form(4);
  form[3] = static_cast<unsigned char>(0x30 + index % 10);
  index /= 10;
  form[2] = static_cast<unsigned char>(0x81 + index % 126);
  index /= 126;
  form[1] = static_cast<unsigned char>(0x30 + index % 10);
  form[0] = static_cast<unsigned char>(0x81 + index / 10);
  return form;
}

struct Tables {
  std::vector<std::uint16_t> byteToUnit = std::vector<std::uint16_t>(256, kNone);
  std::vector<std::uint16_t> pairToUnit = std::vector<std::uint16_t>(kLeadBytes * 256, kNone);
  std::vector<std::uint16_t> unitToGbk = std::vector<std::uint16_t>(65536, kNone);
  std::vector<std::uint16_t> unitToForm = std::vector<std::uint16_t>(65536, kNone);
  std::vector<std::uint16_t> formToUnit = std::vector<std::uint16_t>(kBmpForms, kNoFormUnit);
};

// 936 read: a byte alone is a character, the lead byte of one (iconv wants more), or nothing;
// after a lead byte, a second byte completes a character or iconv stops at the lead byte.
void AskReading936(Tables& tables) {
  Converter read936("UTF-16LE", "CP936");
  for (unsigned b = 0; b < 256; ++b) {
    const Answer alone = read936({static_cast<unsigned char>(b)});
    if (const std::optional<std::uint16_t> unit = OneGbkUnit(alone, 1)) {
      // The conversions copy ASCII as it stands, as they always have without asking iconv.
      if (b < 0x80 && *unit != b) Refuse("iconv does not read 936's ASCII as ASCII");
      if (IsSurrogate(*unit)) Refuse("iconv reads a 936 byte as a surrogate");
      tables.byteToUnit[b] = *unit;
      continue;
    }
    const bool lead = alone.error == EINVAL && alone.used == 0 && alone.out.empty();
    const bool undefined = alone.error == EILSEQ && alone.used == 0 && alone.out.empty();
    if (!lead && !undefined) Refuse("iconv reads byte " + std::to_string(b) + " in an unknown way");
    if (lead && (b < kFirstLeadByte || b >= kFirstLeadByte + kLeadBytes)) {
      Refuse("iconv takes byte " + std::to_string(b) + " for a lead byte");
    }
    if (!lead) continue;
    for (unsigned t = 0; t < 256; ++t) {
      const Answer pair = read936({static_cast<unsigned char>(b), static_cast<unsigned char>(t)});
      if (const std::optional<std::uint16_t> unit = OneGbkUnit(pair, 2)) {
        if (IsSurrogate(*unit)) Refuse("iconv reads a 936 pair as a surrogate");
        tables.pairToUnit[(b - kFirstLeadByte) * 256 + t] = *unit;
      } else if (pair.error != EILSEQ || pair.used != 0 || !pair.out.empty()) {
        Refuse("iconv reads the pair " + std::to_string(b) + " " + std::to_string(t) +
               " in an unknown way");
      }
    }
  }
}

// 936 and GB18030 written, a unit at a time.
void AskWriting(Tables& tables) {
  Converter write936("CP936", "UTF-16LE");
  Converter writeGb18030("GB18030", "UTF-16LE");
  for (std::uint32_t unit = 0; unit < 65536; ++unit) {
    const Answer in936 = write936(UnitBytes(unit));
    if (in936.error == 0) {
      if (in936.used != 2 || in936.out.empty() || in936.out.size() > 2) {
        Refuse("iconv writes unit " + std::to_string(unit) + " in 936 in an unknown way");
      }
      if (unit < 0x80 && (in936.out.size() != 1 || in936.out[0] != unit)) {
        Refuse("iconv does not write ASCII as ASCII in 936");
      }
      tables.unitToGbk[unit] = in936.out.size() == 1
                                   ? in936.out[0]
                                   : static_cast<std::uint16_t>(in936.out[0] << 8 | in936.out[1]);
    }
    const Answer inGb18030 = writeGb18030(UnitBytes(unit));
    if (inGb18030.error == 0 && inGb18030.used == 2 && IsFourByteForm(inGb18030.out)) {
      const std::uint32_t index = FormIndex(inGb18030.out);
      if (index >= kNone) Refuse("a four-byte form past the tables' reach");
      tables.unitToForm[unit] = static_cast<std::uint16_t>(index);
    }
  }
}

void AskReadingForms(Tables& tables) {
  Converter readGb18030("UTF-16LE", "GB18030");
  for (std::uint32_t index = 0; index < kFirstSupplementaryIndex; ++index) {
    const std::optional<std::uint16_t> unit = OneUnit(readGb18030(FormAt(index)), 4);
    if (!unit) continue;
    if (index >= kBmpForms) Refuse("a four-byte form of the BMP past 84 31 A4 39");
    if (*unit == kNoFormUnit) Refuse("iconv reads a four-byte form as U+0000");
    tables.formToUnit[index] = *unit;
  }
}

void WriteTable(std::ostream& out, const char* declaration, const std::vector<std::uint16_t>& t) {
  out << "const std::uint16_t " << declaration << " = {";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i % 12 == 0) out << "\n   ";
    std::array<char, 10> hex{};
    std::snprintf(hex.data(), hex.size(), " 0x%04X,", static_cast<unsigned>(t[i]));
    out << hex.data();
  }
  out << "\n};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: code_page_table_gen <out.cpp>\n";
    return 2;
  }
  Tables tables;
  AskReading936(tables);
  AskWriting(tables);
  AskReadingForms(tables);

  // Written beside the target and renamed, so that an interrupted run leaves no half a table.
  const std::string outPath = argv[1];
  const std::string temporary = outPath + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "// Generated by tools/code_page_table_gen at build time from glibc's iconv; do not "
           "edit.\n"
           "#include \"text/code_page_tables.h\"\n\n"
           "namespace kestrova::text::tables {\n\n";
    WriteTable(out, "kGbkByteToUnit[256]", tables.byteToUnit);
    WriteTable(out, "kGbkPairToUnit[kLeadBytes * 256]", tables.pairToUnit);
    WriteTable(out, "kUnitToGbk[65536]", tables.unitToGbk);
    WriteTable(out, "kUnitToForm[65536]", tables.unitToForm);
    WriteTable(out, "kFormToUnit[kBmpForms]", tables.formToUnit);
    out << "}  // namespace kestrova::text::tables\n";
    if (!out) Refuse("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), outPath.c_str()) != 0) Refuse("cannot write " + outPath);
  return 0;
}
