// SPDX-License-Identifier: MIT
// The escaper on its own: bytes of a name in, the text a message shows out,
// on every boundary of its UTF-8 decoder.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "message_line.hpp"

namespace {

std::string escaped(std::string_view name, bool utf8) {
    std::string text;
    io::escape(name, utf8, [&](std::string_view piece) { text += piece; });
    return text;
}

struct Escape {
    std::string name;
    std::string bytes;
    std::string shown;
    bool utf8 = true;  // whether the terminal takes UTF-8
    friend void PrintTo(const Escape& c, std::ostream* out) { *out << c.name; }
};

class Escaper : public ::testing::TestWithParam<Escape> {};

TEST_P(Escaper, ShowsPrintableTextAsItIsAndEscapesTheRestByteByByte) {
    EXPECT_EQ(escaped(GetParam().bytes, GetParam().utf8), GetParam().shown);
}

// The same text as the name, shown as it is.
Escape plain(std::string name, std::string bytes) {
    std::string shown = bytes;
    return {std::move(name), std::move(bytes), std::move(shown)};
}

std::vector<Escape> escapes() {
    return {
        // ASCII: controls and DEL escaped, the three with names of their own too.
        {"Nul", std::string(1, '\0'), R"(\x00)"},
        {"UnitSeparator", "\x1f", R"(\x1f)"},
        plain("SpaceAndTilde", " ~"),
        {"Delete", "\x7f", R"(\x7f)"},
        {"NamedEscapes", "\\\n\t", R"(\\\n\t)"},
        // Lead bytes that start nothing valid.
        {"LoneContinuation", "\x80", R"(\x80)"},
        {"LeadF5", "\xf5\x80\x80\x80", R"(\xf5\x80\x80\x80)"},
        {"LeadFF", "\xff", R"(\xff)"},
        // Two bytes: C0 and C1 leads are overlong; U+0080..U+009F are C1 controls.
        {"OverlongTwoBytesC0", "\xc0\xaf", R"(\xc0\xaf)"},
        {"OverlongTwoBytesC1", "\xc1\xbf", R"(\xc1\xbf)"},
        {"FirstC1Control", "\xc2\x80", R"(\xc2\x80)"},
        {"LastC1ControlU9F", "\xc2\x9f", R"(\xc2\x9f)"},
        plain("NoBreakSpaceUA0", "\xc2\xa0"),
        plain("LastTwoByteU7FF", "\xdf\xbf"),
        // Three bytes.
        {"OverlongThreeBytes", "\xe0\x9f\xbf", R"(\xe0\x9f\xbf)"},
        plain("FirstThreeByteU800", "\xe0\xa0\x80"),
        plain("BeforeTheSurrogatesUD7FF", "\xed\x9f\xbf"),
        {"FirstSurrogateUD800", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"LastSurrogateUDFFF", "\xed\xbf\xbf", R"(\xed\xbf\xbf)"},
        plain("AfterTheSurrogatesUE000", "\xee\x80\x80"),
        plain("LastThreeByteUFFFF", "\xef\xbf\xbf"),
        // Four bytes.
        {"OverlongFourBytes", "\xf0\x8f\xbf\xbf", R"(\xf0\x8f\xbf\xbf)"},
        plain("FirstFourByteU10000", "\xf0\x90\x80\x80"),
        plain("LastCodePointU10FFFF", "\xf4\x8f\xbf\xbf"),
        {"PastTheLastU110000", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        // Cut short: at the end of the name, and by a byte that is no continuation.
        {"CutShortAtTheEnd", "a\xe6\x97", R"(a\xe6\x97)"},
        {"CutShortInTheMiddle", "\xe6\x97z", R"(\xe6\x97z)"},
        {"FourBytesCutShort", "\xf0\x9f\x91", R"(\xf0\x9f\x91)"},
        // Code points that break or reorder a line, and their neighbours.
        plain("BeforeArabicLetterMarkU61B", "\xd8\x9b"),
        {"ArabicLetterMarkU61C", "\xd8\x9c", R"(\xd8\x9c)"},
        plain("AfterArabicLetterMarkU61D", "\xd8\x9d"),
        plain("ZeroWidthJoinerU200D", "\xe2\x80\x8d"),
        {"LeftToRightMarkU200E", "\xe2\x80\x8e", R"(\xe2\x80\x8e)"},
        {"RightToLeftMarkU200F", "\xe2\x80\x8f", R"(\xe2\x80\x8f)"},
        plain("HyphenU2010", "\xe2\x80\x90"),
        plain("HyphenationPointU2027", "\xe2\x80\xa7"),
        {"LineSeparatorU2028", "\xe2\x80\xa8", R"(\xe2\x80\xa8)"},
        {"ParagraphSeparatorU2029", "\xe2\x80\xa9", R"(\xe2\x80\xa9)"},
        {"LeftToRightEmbeddingU202A", "\xe2\x80\xaa", R"(\xe2\x80\xaa)"},
        {"RightToLeftOverrideU202E", "\xe2\x80\xae", R"(\xe2\x80\xae)"},
        plain("NarrowNoBreakSpaceU202F", "\xe2\x80\xaf"),
        plain("InvisiblePlusU2064", "\xe2\x81\xa4"),
        {"LeftToRightIsolateU2066", "\xe2\x81\xa6", R"(\xe2\x81\xa6)"},
        {"PopDirectionalIsolateU2069", "\xe2\x81\xa9", R"(\xe2\x81\xa9)"},
        plain("InhibitSymmetricSwappingU206A", "\xe2\x81\xaa"),
        // Emoji sequences stay whole: a skin tone, and a family joined by U+200D.
        plain("EmojiWithSkinTone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"),
        plain("EmojiFamily", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"),
        // Escaping one byte leaves the decoder in step with what follows.
        {"PlainAroundAnEscape", "\xc3\xa9\x1b\xc3\xa9", R"(é\x1bé)"},
        // A terminal that does not take UTF-8 reads each byte alone: 0x9b is
        // its control sequence introducer, so every byte from 0x80 up is
        // escaped, however well-formed the UTF-8 around it.
        {"EightBitTerminalControlSequenceInUtf8",
         "\xc3\x9b"
         "2J",
         R"(\xc3\x9b2J)", false},
        {"EightBitTerminalPrintableUtf8", "\xc3\xa9\xe6\x97\xa5", R"(\xc3\xa9\xe6\x97\xa5)", false},
        {"EightBitTerminalAscii", " a~\x1b\\", R"( a~\x1b\\)", false},
    };
}

// Every lead byte, cut short by each kind of byte that is not a
// continuation: ASCII with and without bit 6 (a check of one bit alone would
// take '1' or ESC for a continuation), a control, DEL and another lead. The
// lead is escaped and what follows is shown as it would be on its own.
std::vector<Escape> cut_short_sequences() {
    struct Lead {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const std::vector<Lead> leads{{"TwoByteLead", "\xc3", R"(\xc3)"},
                                  {"ThreeByteLead", "\xe6", R"(\xe6)"},
                                  {"ThreeByteLeadAndOne", "\xe6\x97", R"(\xe6\x97)"},
                                  {"FourByteLead", "\xf0", R"(\xf0)"},
                                  {"FourByteLeadAndTwo", "\xf0\x9f\x91", R"(\xf0\x9f\x91)"}};
    const std::vector<Lead> followers{{"Letter", "A", "A"},          {"Digit", "1", "1"},
                                      {"Space", " ", " "},           {"Escape", "\x1b", R"(\x1b)"},
                                      {"Delete", "\x7f", R"(\x7f)"}, {"AnotherLead", "\xc3\xa9", "\xc3\xa9"}};
    std::vector<Escape> rows;
    for (const Lead& lead : leads) {
        for (const Lead& follower : followers) {
            rows.push_back({std::string(lead.name) + "ThenA" + follower.name, lead.bytes + follower.bytes,
                            lead.shown + follower.shown});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(CutShort, Escaper, ::testing::ValuesIn(cut_short_sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Boundaries, Escaper, ::testing::ValuesIn(escapes()),
                         [](const auto& info) { return std::string(info.param.name); });

// Locale names as the environment gives them, and whether they say UTF-8.
TEST(LocaleNames, SayUtf8OnlyByTheirCharacterSet) {
    for (const char* utf8 : {"C.UTF-8", "en_US.utf8", "de_DE.UTF-8@euro", "ja_JP.Utf-8"}) {
        EXPECT_TRUE(io::names_utf8(utf8)) << utf8;
    }
    for (const char* other : {"", "C", "POSIX", "en_US", "de_DE.ISO-8859-1", "ja_JP.eucJP", "en_US.UTF-16",
                              "en_US.UTF-8x", "utf8", "en_US@utf8"}) {
        EXPECT_FALSE(io::names_utf8(other)) << other;
    }
}

}  // namespace
