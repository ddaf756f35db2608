#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "toolkit/TextNumbers.h"

namespace {

struct LeadingRow {
    const char* name;
    std::string text;
    int32_t value;
};

class ReadLeadingIntegerTest : public ::testing::TestWithParam<LeadingRow> {};

TEST_P(ReadLeadingIntegerTest, ReadsAsAtoiAndSaturates) {
    EXPECT_EQ(ReadLeadingInteger(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadLeadingIntegerTest,
    ::testing::Values(LeadingRow{"Plain", "30", 30}, LeadingRow{"Empty", "", 0},
                      LeadingRow{"Letters", "abc", 0}, LeadingRow{"LeadingDigits", "12abc", 12},
                      LeadingRow{"WhiteSpaceFirst", " \t\n7", 7}, LeadingRow{"Signs", "-42", -42},
                      LeadingRow{"PlusSign", "+5x", 5}, LeadingRow{"SignAlone", "-", 0},
                      LeadingRow{"SpaceAfterSign", "- 5", 0},
                      LeadingRow{"LargestInt", "2147483647", 2147483647},
                      LeadingRow{"SmallestInt", "-2147483648", INT32_MIN},
                      LeadingRow{"AboveRange", "2147483648", INT32_MAX},
                      LeadingRow{"FarAboveRange", "99999999999999999999", INT32_MAX},
                      LeadingRow{"FarBelowRange", "-99999999999999999999", INT32_MIN}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnsignedRow {
    const char* name;
    std::string text;
    uint32_t value;
};

class ReadUnsignedTextTest : public ::testing::TestWithParam<UnsignedRow> {};

TEST_P(ReadUnsignedTextTest, WholeTextOrZero) {
    EXPECT_EQ(ReadUnsignedText(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadUnsignedTextTest,
    ::testing::Values(UnsignedRow{"Port", "20000", 20000},
                      UnsignedRow{"AboveSixteenBits", "65537", 65537},
                      UnsignedRow{"Surrounded", " 80 ", 80}, UnsignedRow{"Empty", "", 0},
                      UnsignedRow{"Letters", "abc", 0}, UnsignedRow{"TrailingLetters", "12ab", 0},
                      UnsignedRow{"Sign", "-1", 0}, UnsignedRow{"InnerSpace", "1 2", 0},
                      UnsignedRow{"Beyond32Bits", "99999999999", UINT32_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

struct OptionRow {
    const char* name;
    std::string text;
    std::optional<uint32_t> value;  // within 1 to 65535
};

class ReadOptionNumberTest : public ::testing::TestWithParam<OptionRow> {};

TEST_P(ReadOptionNumberTest, DigitsOnlyWithinTheBounds) {
    EXPECT_EQ(ReadOptionNumber(GetParam().text, 1, 65535), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadOptionNumberTest,
                         ::testing::Values(OptionRow{"Port", "20000", 20000},
                                           OptionRow{"Lowest", "1", 1},
                                           OptionRow{"Highest", "65535", 65535},
                                           OptionRow{"LeadingZeros", "0000020000", 20000},
                                           OptionRow{"BelowLow", "0", std::nullopt},
                                           OptionRow{"AboveHigh", "65536", std::nullopt},
                                           OptionRow{"WrapsAt32Bits", "4294987296", std::nullopt},
                                           OptionRow{"Empty", "", std::nullopt},
                                           OptionRow{"Sign", "+80", std::nullopt},
                                           OptionRow{"Space", " 80", std::nullopt},
                                           OptionRow{"TrailingLetters", "80k", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
