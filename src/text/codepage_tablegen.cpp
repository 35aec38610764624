// SPDX-License-Identifier: MIT
// Writes the code page 936 tables of codepage_tables.h as a C++ source file,
// from the ICU the program is built with:
//
//   codepage_tablegen OUTPUT.cpp
//
// Run by the build; fails, and with it the build, when ICU cannot open the
// converter, rather than leave the program without its code page.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>  // IWYU pragma: keep (U16_ macros)
#include <unicode/uvernum.h>

#include "text/codepage_tables.h"

namespace {

namespace cp936 = kestrune::cp936;

// Decode reads this unit as "no mapping": a byte or pair that yields it keeps 0 in its table.
constexpr char16_t kReplacement = 0xFFFD;

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Null whenever ICU reports a failure, so callers test only the pointer. Encode and Decode each
// open their own converter, so the callback and fallback settings of one never reach the other.
ConverterPtr Open() {
  UErrorCode err = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(cp936::kConverterName, &err));
  if (U_FAILURE(err)) converter.reset();
  return converter;
}

// Every unit of the BMP in one call, best fit on, unmapped units writing
// nothing; the offsets tie each byte written to its unit, so a unit that
// writes nothing cannot shift the others. Windows writes '?' for those.
bool Encode(std::vector<std::uint16_t>& codes) {
  ConverterPtr converter = Open();
  if (!converter) return false;
  UErrorCode err = U_ZERO_ERROR;
  // With fallbacks on, the best-fit mappings go into kEncode; with the skip callback, an unmapped
  // unit writes no bytes at all.
  ucnv_setFallback(converter.get(), true);
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return false;
  std::vector<UChar> units(0x10000);
  // Surrogates become '?'. Otherwise DBFF followed by DC00 would form a pair and encode a
  // character outside the BMP under those offsets.
  for (unsigned u = 0; u < 0x10000; ++u) units[u] = U16_IS_SURROGATE(u) ? u'?' : static_cast<UChar>(u);
  // Two bytes per unit is all the buffer allows. Any longer output ends the call with an overflow
  // error, so Encode returns false and the build fails.
  std::vector<char> bytes(2 * units.size());
  std::vector<int32_t> offsets(bytes.size());
  const UChar* source = units.data();
  char* target = bytes.data();
  ucnv_fromUnicode(converter.get(), &target, bytes.data() + bytes.size(), &source, units.data() + units.size(),
                   offsets.data(), true, &err);
  // Checked before the offsets are read, so a failed call never yields a partial table.
  if (U_FAILURE(err)) return false;
  std::vector<std::uint8_t> count(units.size(), 0);
  std::vector<std::uint16_t> code(units.size(), 0);
  const auto written = static_cast<std::size_t>(target - bytes.data());
  // Joins each unit's bytes in order: for example, B0 then A1 gives 0xB0 and then 0xB0 << 8 | 0xA1
  // = 0xB0A1, with a count of 2.
  for (std::size_t k = 0; k < written; ++k) {
    const auto unit = static_cast<std::size_t>(offsets[k]);
    code[unit] = static_cast<std::uint16_t>(code[unit] << 8 | static_cast<unsigned char>(bytes[k]));
    ++count[unit];
  }
  // Every unit starts as '?', which surrogates and units with no bytes keep. ASCII maps to itself
  // whatever the converter wrote.
  codes.assign(units.size(), '?');
  for (unsigned u = 0; u < 0x10000; ++u) {
    if (U16_IS_SURROGATE(u)) continue;
    if (u < 0x80) {
      codes[u] = static_cast<std::uint16_t>(u);
    } else if (count[u] == 1 || count[u] == 2) {
      codes[u] = code[u];
    }
  }
  return true;
}

bool Decode(std::vector<char16_t>& single, std::vector<char16_t>& pairs) {
  ConverterPtr converter = Open();
  if (!converter) return false;
  single.assign(0x100, 0);
  // Has 126 lead bytes (81-FE) with 256 trail slots each, indexed (lead - 0x81) * 256 + trail as
  // AnsiToUtf8 reads it. 0 means no mapping.
  pairs.assign(std::size_t{126} * 256, 0);
  for (unsigned b = 0; b < 0x80; ++b) single[b] = static_cast<char16_t>(b);
  // The other high single bytes are lead bytes, so only these two are looked up alone. The reset
  // clears what the previous byte left in the converter.
  for (unsigned b : {0x80u, 0xFFu}) {
    const char byte = static_cast<char>(b);
    UChar unit[4];
    UErrorCode err = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    const int32_t count = ucnv_toUChars(converter.get(), unit, 4, &byte, 1, &err);
    if (U_SUCCESS(err) && count == 1 && unit[0] != kReplacement) single[b] = static_cast<char16_t>(unit[0]);
  }
  // All pairs in one call, tied to their units by the offsets.
  std::string all;
  // Only pairs whose trail passes IsTrailByte go in, each two bytes long, so every pair starts at
  // an even offset.
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
      if (!cp936::IsTrailByte(trail)) continue;
      all.push_back(static_cast<char>(lead));
      all.push_back(static_cast<char>(trail));
    }
  }
  // A two-byte pair yields at most two units, so one unit per byte is enough room.
  std::vector<UChar> units(all.size());
  std::vector<int32_t> offsets(all.size());
  UChar* target = units.data();
  const char* source = all.data();
  UErrorCode err = U_ZERO_ERROR;
  ucnv_reset(converter.get());
  ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, all.data() + all.size(),
                 offsets.data(), true, &err);
  if (U_FAILURE(err)) return false;
  const auto produced = static_cast<std::size_t>(target - units.data());
  for (std::size_t u = 0; u < produced; ++u) {
    const auto offset = static_cast<std::size_t>(offsets[u]);
    // An odd offset means the unit came from a trail byte decoded on its own, not from a whole
    // pair. Such units, replacements and surrogates leave the pair at 0.
    if (offset % 2 != 0 || offset + 1 >= all.size() || units[u] == kReplacement) continue;
    if (U16_IS_SURROGATE(units[u])) continue;
    const auto lead = static_cast<unsigned char>(all[offset]);
    const auto trail = static_cast<unsigned char>(all[offset + 1]);
    pairs[(lead - 0x81u) * 256u + trail] = static_cast<char16_t>(units[u]);
  }
  return true;
}

// Prints twelve hex values to a line, each followed by a comma, which an aggregate initialiser
// accepts.
template <typename T>
void WriteArray(std::FILE* out, const char* declaration, const std::vector<T>& values) {
  std::fprintf(out, "%s = {", declaration);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::fputs(i % 12 == 0 ? "\n    " : " ", out);
    std::fprintf(out, "0x%llX,", static_cast<unsigned long long>(values[i]));
  }
  std::fputs("\n};\n\n", out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: codepage_tablegen OUTPUT.cpp\n", stderr);
    // 2 marks a usage error, and 1 marks a failure of ICU or of the file.
    return 2;
  }
  std::vector<std::uint16_t> encode;
  std::vector<char16_t> single, pairs;
  if (!Encode(encode) || !Decode(single, pairs)) {
    std::fprintf(stderr, "codepage_tablegen: ICU cannot convert with \"%s\"\n", cp936::kConverterName);
    return 1;
  }
  // Sets bit (u & 63) of word (u >> 6): U+0301 is 769, which gives word 12, bit 1.
  std::vector<std::uint64_t> marks(0x10000 / 64, 0);
  for (UChar32 u = 0; u < 0x10000; ++u)
    if (u_charType(u) == U_NON_SPACING_MARK) marks[static_cast<std::size_t>(u) >> 6] |= std::uint64_t{1} << (u & 63);

  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // Records the ICU version in the generated file's header.
  std::fprintf(out,
               "// Written by codepage_tablegen from ICU %s's \"%s\" converter; not to be\n"
               "// edited.\n"
               "#include \"text/codepage_tables.h\"\n\n"
               "namespace kestrune::cp936 {\n\n",
               U_ICU_VERSION, cp936::kConverterName);
  // These declarations and sizes must match the extern declarations in codepage_tables.h: 0x10000,
  // 1024, 256 and 126 * 256 entries.
  WriteArray(out, "const std::uint16_t kEncode[0x10000]", encode);
  WriteArray(out, "const std::uint64_t kNonspacingMarks[0x10000 / 64]", marks);
  WriteArray(out, "const char16_t kDecodeSingle[0x100]", single);
  WriteArray(out, "const char16_t kDecodePairs[126 * 256]", pairs);
  std::fputs("}  // namespace kestrune::cp936\n", out);
  // Buffered writes may fail only at close. Returning 1 here lets the build fail instead of
  // compiling a cut-off table.
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
