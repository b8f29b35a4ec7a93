/*
 * Checks SplitFields, which cuts text into fields at the six ASCII blank characters and gives no
 * empty fields.
 */
#include "Core/platform/base/text_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {
namespace {

using Fields = std::vector<std::string_view>;

TEST(TextFieldsTest, OnlyTheSixAsciiBlanksSeparateFields) {
  const std::string blanks = " \t\n\v\f\r";
  // Every byte value, NUL included, is placed between ab and cd. A separator yields two fields;
  // any other byte leaves the whole five-byte text as one field.
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    const std::string text = std::string("ab") + c + "cd";
    const Fields fields = SplitFields(text);
    if (blanks.find(c) != std::string::npos) {
      EXPECT_EQ(fields, (Fields{"ab", "cd"})) << "byte " << code;
    } else {
      // Control bytes, NUL and the bytes of UTF-8 sequences are field text.
      EXPECT_EQ(fields, (Fields{text})) << "byte " << code;
    }
  }
}

TEST(TextFieldsTest, RunsOfBlanksAndEdgesGiveNoEmptyFields) {
  const struct {
    std::string_view text;
    Fields fields;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"one", {"one"}},
      {"  1 (a b) S\t\t2\n", {"1", "(a", "b)", "S", "2"}},
      {"size resident shared\r\n", {"size", "resident", "shared"}},
  };
  // Parentheses do not group: (a b) is split at its blank like any other text.
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.text), c.fields) << c.text;
}

}  // namespace
}  // namespace kestrune::platform
