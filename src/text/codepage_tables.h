// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Code page 936 as ICU's "windows-936-2000" converter gives it, Windows'
// best-fit mappings included, written out when the program is built
// (codepage_tablegen.cpp). The conversions look characters up here instead of
// asking ICU at run time: the window's texts are converted before its first
// frame, and opening the converter and reading its data cost more than the
// conversion itself. Constant data: any thread may read it.

namespace kestrune::cp936 {

// ICU's name for Microsoft's own table of code page 936 (0x80 <-> U+20AC,
// 0xFF -> U+F8F5, the private-use ranges), unlike plain "GBK".
inline constexpr const char* kConverterName = "windows-936-2000";

// A byte that may follow a lead byte.
constexpr bool IsTrailByte(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE); }

// The bytes for each UTF-16 code unit: one byte when below 0x100, else
// lead << 8 | trail; '?' where the code page has no mapping. The entries of
// the surrogates are '?' and never read: a pair goes to the converter whole.
extern const std::uint16_t kEncode[0x10000];
// Bit (unit & 63) of word (unit >> 6) is set when the unit is a nonspacing
// mark, the characters the conversion may join to the one before them.
extern const std::uint64_t kNonspacingMarks[0x10000 / 64];
// What MultiByteToWideChar(936) gives for each single byte, and for each
// lead/trail pair at (lead - 0x81) * 256 + trail; 0 where it gives nothing
// (no byte or pair maps to U+0000 but 00 itself).
extern const char16_t kDecodeSingle[0x100];
extern const char16_t kDecodePairs[126 * 256];

}  // namespace kestrune::cp936
